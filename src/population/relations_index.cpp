#include "population/relations_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_writer.h"
#include "runtime/fill_array.h"
#include "runtime/huge_pages.h"
#include "runtime/text_order.h"
#include "columnar/builder.h"

namespace korvane::population {

columnar::SchemaPtr relations_index_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}},
                                {"mother_id", DataType::utf8(), true, {}},
                                {"father_id", DataType::utf8(), true, {}},
                                {"sibling_group_id", DataType::utf8(), true, {}},
                                {"sibling_count", DataType::uint64(), false, {}},
                                {"relation_rows", DataType::uint64(), false, {}}});
}

namespace {

// The six columns of rows [begin, end), each built by its own task.
std::vector<columnar::ArrayPtr> index_columns(const std::vector<RelationIndexRow>& rows, std::size_t begin,
                                              std::size_t end) {
  const auto text_column = [&](auto field) {
    columnar::StringBuilder b;
    b.reserve(static_cast<std::int64_t>(end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const std::optional<std::string>& v = field(rows[i]);
      v ? b.append(*v) : b.append_null();
    }
    return b.finish();
  };
  const auto count_column = [&](auto field) {
    columnar::PrimitiveBuilder<std::uint64_t> b(columnar::DataType::uint64());
    for (std::size_t i = begin; i < end; ++i) b.append(field(rows[i]));
    return b.finish();
  };
  std::vector<columnar::ArrayPtr> columns(6);
  tbb::parallel_invoke(
      [&] {
        columnar::StringBuilder b;
        b.reserve(static_cast<std::int64_t>(end - begin));
        for (std::size_t i = begin; i < end; ++i) b.append(rows[i].person_id);
        columns[0] = b.finish();
      },
      [&] { columns[1] = text_column([](const RelationIndexRow& r) -> const auto& { return r.mother_id; }); },
      [&] { columns[2] = text_column([](const RelationIndexRow& r) -> const auto& { return r.father_id; }); },
      [&] { columns[3] = text_column([](const RelationIndexRow& r) -> const auto& { return r.sibling_group_id; }); },
      [&] { columns[4] = count_column([](const RelationIndexRow& r) { return r.sibling_count; }); },
      [&] { columns[5] = count_column([](const RelationIndexRow& r) { return r.relation_rows; }); });
  return columns;
}

}  // namespace

Result<OpenRelationsIndex> open_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                        const std::filesystem::path& output_dir) {
  const std::filesystem::path path = artifacts::population_artifact_relative_path(output_dir, "relations_index.parquet");
  const auto schema = relations_index_schema();
  const std::uint64_t chunk = std::max<std::uint64_t>(1, artifacts::report_writer_settings().chunk_rows);
  if (rows.empty()) {
    // One empty batch, so the file has its schema.
    KORVANE_ASSIGN_OR_RETURN(auto writer, artifacts::open_report_parquet_writer(path, schema));
    KORVANE_ASSIGN_OR_RETURN(auto batch, columnar::RecordBatch::make(schema, index_columns(rows, 0, 0)));
    KORVANE_RETURN_IF_ERROR(artifacts::write_report_parquet_batch(writer, batch));
    return OpenRelationsIndex{std::move(writer), path};
  }
  KORVANE_ASSIGN_OR_RETURN(auto writer,
                           artifacts::write_artifact_chunks_open(path, schema, rows.size(), chunk,
                                                                 [&](std::size_t begin, std::size_t end) {
                                                                   return index_columns(rows, begin, end);
                                                                 }));
  return OpenRelationsIndex{std::move(writer), path};
}

Result<std::filesystem::path> close_relations_index_parquet(OpenRelationsIndex& open) {
  KORVANE_RETURN_IF_ERROR(artifacts::close_report_parquet_writer(open.writer));
  return open.path;
}

Result<std::filesystem::path> write_relations_index_parquet(const std::vector<RelationIndexRow>& rows,
                                                            const std::filesystem::path& output_dir) {
  KORVANE_ASSIGN_OR_RETURN(auto open, open_relations_index_parquet(rows, output_dir));
  return close_relations_index_parquet(open);
}

}  // namespace korvane::population

namespace korvane::population {

namespace {

// Disjoint sets over identifier positions that several threads may unite at
// once. A root is only ever linked below a smaller root, so every member's
// parent is at most the member itself and a set's root is its smallest
// member, whatever order the links come in.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n) : parent_(n) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 16384), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) parent_.set(i, i);
    });
  }
  std::size_t find(std::size_t i) {
    while (true) {
      std::size_t p = at(i).load(std::memory_order_relaxed);
      if (p == i) return i;
      const std::size_t grand = at(p).load(std::memory_order_relaxed);
      // Path halving: `grand` is an ancestor of i too; a lost race only skips the shortcut.
      if (grand != p) at(i).compare_exchange_weak(p, grand, std::memory_order_relaxed);
      i = grand;
    }
  }
  void unite(std::size_t a, std::size_t b) {
    while (true) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (b < a) std::swap(a, b);
      std::size_t expected = b;
      // b is linked only while it is still a root; otherwise look again.
      if (at(b).compare_exchange_strong(expected, a, std::memory_order_relaxed)) return;
    }
  }

 private:
  std::atomic_ref<std::size_t> at(std::size_t i) { return std::atomic_ref<std::size_t>(parent_[i]); }
  FillArray<std::size_t> parent_;
};

// Lowers `slot` to `value` when `value` is smaller; several threads may offer at once.
void offer_min(std::size_t& slot, std::size_t value) {
  std::atomic_ref<std::size_t> held(slot);
  std::size_t current = held.load(std::memory_order_relaxed);
  while (value < current && !held.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

constexpr std::size_t kGrain = 4096;

// `fn(i)` for every i below n, on the pool.
template <class Fn>
void for_each_index(std::size_t n, Fn&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) fn(i);
  });
}

}  // namespace

std::vector<RelationIndexRow> build_relations_index(
    std::span<const std::vector<registers::RelationRecord>* const> parts) {
  using registers::RelationKind;
  using registers::RelationRecord;
  std::vector<std::size_t> part_first(parts.size() + 1, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) part_first[p + 1] = part_first[p] + parts[p]->size();
  const std::size_t m = part_first.back();
  FillArray<const RelationRecord*> records(m);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t p) {
    const auto& part = *parts[p];
    for_each_index(part.size(), [&](std::size_t k) { records.set(part_first[p] + k, &part[k]); });
  });

  // Every identifier occurrence (slot 2k: record k's person, 2k+1: its
  // relative), sorted by identifier; equal identifiers get one position, and
  // positions follow byte order.
  struct Occurrence {
    TextKey key;
    std::string_view id;
    std::size_t slot;
  };
  FillArray<Occurrence> occurrences(2 * m);
  for_each_index(m, [&](std::size_t k) {
    const std::string_view person = records[k]->person_id;
    const std::string_view relative = records[k]->relative_id;
    occurrences.set(2 * k, TextKey::of(person), person, 2 * k);
    occurrences.set(2 * k + 1, TextKey::of(relative), relative, 2 * k + 1);
  });
  tbb::parallel_sort(occurrences.begin(), occurrences.end(), [](const Occurrence& a, const Occurrence& b) {
    return text_key_less(a.key, a.id, b.key, b.id);
  });

  // Positions: the occurrences are cut into blocks; each block counts the
  // identifiers that start in it, and a running sum over the blocks gives
  // each block its first position.
  const std::size_t occurrence_count = occurrences.size();
  const auto starts_identifier = [&](std::size_t i) {
    return i == 0 || occurrences[i].id != occurrences[i - 1].id;
  };
  const std::size_t blocks = (occurrence_count + kGrain - 1) / kGrain;
  std::vector<std::size_t> block_first(blocks + 1, 0);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::size_t starts = 0;
    for (std::size_t i = b * kGrain, end = std::min(occurrence_count, i + kGrain); i < end; ++i) {
      starts += starts_identifier(i) ? 1 : 0;
    }
    block_first[b + 1] = starts;
  });
  for (std::size_t b = 0; b < blocks; ++b) block_first[b + 1] += block_first[b];
  const std::size_t n = block_first[blocks];

  // An identifier's record count is the length of its run of occurrences (a
  // record naming it as person and relative counts twice).
  FillArray<std::string_view> ids(n);
  FillArray<std::size_t> run_start(n + 1);
  FillArray<std::size_t> slot_position(2 * m);
  run_start.set(n, occurrence_count);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::size_t position = block_first[b];  // one past the current identifier's position
    for (std::size_t i = b * kGrain, end = std::min(occurrence_count, i + kGrain); i < end; ++i) {
      if (starts_identifier(i)) {
        ids.set(position, occurrences[i].id);
        run_start.set(position, i);
        ++position;
      }
      slot_position.set(occurrences[i].slot, position - 1);
    }
  });
  occurrences.release();

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  FillArray<std::size_t> mother(n), father(n);
  FillArray<std::uint64_t> counts(n), group_size(n);
  for_each_index(n, [&](std::size_t i) {
    counts.set(i, run_start[i + 1] - run_start[i]);
    mother.set(i, kNone);
    father.set(i, kNone);
    group_size.set(i, std::uint64_t{0});
  });
  run_start.release();

  DisjointSets siblings(n);
  for_each_index(m, [&](std::size_t k) {
    const std::size_t p = slot_position[2 * k];
    const std::size_t q = slot_position[2 * k + 1];
    switch (records[k]->kind) {
      case RelationKind::Mother: offer_min(mother[p], q); break;
      case RelationKind::Father: offer_min(father[p], q); break;
      case RelationKind::Sibling: siblings.unite(p, q); break;
      case RelationKind::Partner:
      case RelationKind::Unclassified: break;
    }
  });
  slot_position.release();
  records.release();
  // Positions follow byte order, so a group's root, its smallest position, is
  // its smallest identifier. group_size counts the members besides the root.
  FillArray<std::size_t> root(n);
  for_each_index(n, [&](std::size_t i) {
    root.set(i, siblings.find(i));
    if (root[i] != i) std::atomic_ref<std::uint64_t>(group_size[root[i]]).fetch_add(1, std::memory_order_relaxed);
  });

  // The rows' pages are mapped on the pool before the rows are made.
  std::vector<RelationIndexRow> rows;
  rows.reserve(n);
  prefault_pages(rows.data(), n * sizeof(RelationIndexRow));
  rows.resize(n);
  for_each_index(n, [&](std::size_t i) {
    RelationIndexRow& row = rows[i];
    row.person_id = std::string(ids[i]);
    if (mother[i] != kNone) row.mother_id = std::string(ids[mother[i]]);
    if (father[i] != kNone) row.father_id = std::string(ids[father[i]]);
    if (group_size[root[i]] >= 1) {
      row.sibling_group_id = "sibgrp_" + std::string(ids[root[i]]);
      row.sibling_count = group_size[root[i]];
    }
    row.relation_rows = counts[i];
  });
  return rows;
}

std::vector<RelationIndexRow> build_relations_index(const std::vector<registers::RelationRecord>& records) {
  const std::vector<registers::RelationRecord>* parts[] = {&records};
  return build_relations_index(parts);
}

}  // namespace korvane::population
