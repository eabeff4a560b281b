/*
 * Counts the rows and persons of population and relation tables and writes the counts as CSV. The
 * row builder works from counts already held by each population table, while relation tables are
 * counted from their records on worker threads, the distinct persons by sorting hashes of their
 * identifiers. Results are gathered per table and appended in list order afterwards, so thread
 * timing does not show in the rows. The CSV writer takes finished rows and leaves absent values
 * blank.
 */
#include "population/population_qc.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <functional>

#include "artifacts/artifact_catalog.h"
#include "columnar/csv.h"
#include "runtime/atomic_file.h"
#include "runtime/fill_array.h"
#include "runtime/spread_sort.h"

namespace korvane::population {

namespace {

// An absent count becomes an empty field, which keeps it apart from a counted 0.
std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

Result<std::filesystem::path> write_population_qc_csv(const std::vector<PopulationQcRow>& rows,
                                                      const std::filesystem::path& output_dir) {
  const std::filesystem::path path = artifacts::population_artifact_relative_path(output_dir, "population_qc.csv");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  std::string text;
  if (!rows.empty()) {
    text = "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
           "register_code,register_rows\n";
  }
  for (const auto& r : rows) {
    std::string line;
    columnar::append_csv_field(line, r.source);
    // Ends with a comma so that an absent relation type still has its field: a summary row of
    // source a with 10 rows and 4 persons becomes a,10,4,,,,,, which is nine fields.
    line += fmt::format(",{},{},{},{},", r.total_rows, r.unique_persons, opt(r.missing_persons),
                        opt(r.duplicate_persons));
    if (r.relation_type) columnar::append_csv_field(line, *r.relation_type);
    line += fmt::format(",{},{},{}\n", opt(r.relation_rows), r.register_code ? std::to_string(*r.register_code) : "",
                        opt(r.register_rows));
    text += line;
  }
  KORVANE_RETURN_IF_ERROR(write_file_atomic(path, text));
  return path;
}

}  // namespace korvane::population

namespace korvane::population {

namespace {

// What the check rows of one relation table count.
struct RelationCounts {
  std::uint64_t persons = 0;
  std::array<std::uint64_t, 5> per_kind{};  // by RelationKind value
  // Ordered by code, which gives the register rows their ascending order.
  std::map<std::int32_t, std::uint64_t> per_register;
};

constexpr std::size_t kRecordGrain = 16384;

RelationCounts count_relation_table(const std::vector<RelationRecord>& records) {
  struct Partial {
    std::array<std::uint64_t, 5> per_kind{};
    std::map<std::int32_t, std::uint64_t> per_register;
  };
  RelationCounts out;
  // The two tasks fill different fields of out, and parallel_invoke returns only when both are
  // done, so no lock is needed.
  tbb::parallel_invoke([&] { out.persons = count_distinct_relation_persons(records); },
                       [&] {
                         Partial total = tbb::parallel_reduce(
                             tbb::blocked_range<std::size_t>(0, records.size(), kRecordGrain), Partial{},
                             [&](const tbb::blocked_range<std::size_t>& range, Partial part) {
                               // part may already hold the counts of an earlier range, so it is
                               // added to and not reset.
                               for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                 const RelationRecord& r = records[i];
                                 // The remainder keeps the index inside the five counters; values
                                 // 0 to 4 are unchanged by it.
                                 ++part.per_kind[static_cast<std::size_t>(r.kind) % part.per_kind.size()];
                                 if (r.register_code) ++part.per_register[*r.register_code];
                               }
                               return part;
                             },
                             [](Partial a, const Partial& b) {
                               for (std::size_t k = 0; k < a.per_kind.size(); ++k) a.per_kind[k] += b.per_kind[k];
                               for (const auto& [code, count] : b.per_register) a.per_register[code] += count;
                               return a;
                             });
                         out.per_kind = total.per_kind;
                         out.per_register = std::move(total.per_register);
                       });
  return out;
}

}  // namespace

// The entries view the texts inside records, which must stay unchanged during the call. Records
// (A, B) and (A, C) give four entries and the answer 3.
std::uint64_t count_distinct_relation_persons(const std::vector<RelationRecord>& records) {
  // Every identifier with its hash, sorted by hash, so that equal
  // identifiers stand side by side.
  struct Id {
    std::uint64_t hash;
    std::string_view text;
  };
  const std::size_t m = records.size();
  FillArray<Id> ids(2 * m);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, m, kRecordGrain), [&](const tbb::blocked_range<std::size_t>& range) {
    const std::hash<std::string_view> hash;
    for (std::size_t k = range.begin(); k != range.end(); ++k) {
      const std::string_view person = records[k].person_id;
      const std::string_view relative = records[k].relative_id;
      // Record k owns slots 2k and 2k + 1, so no two ranges write the same slot and all 2m are
      // filled.
      ids.set(2 * k, hash(person), person);
      ids.set(2 * k + 1, hash(relative), relative);
    }
  });
  spread_sort(ids, [](const Id& id) { return id.hash; }, [](const Id& a, const Id& b) { return a.hash < b.hash; });
  // A run of equal hashes is nearly always one identifier repeated; texts
  // that only share a hash are told apart within their run. A block counts
  // the runs that start in it.
  const std::size_t count = ids.size();
  const auto run_distinct = [&](std::size_t first, std::size_t end) -> std::uint64_t {
    bool one_text = true;
    // Comparing with the first text is enough to prove the run uniform; the copy and sort below
    // run only when different texts share a hash.
    for (std::size_t i = first + 1; i < end && one_text; ++i) one_text = ids[i].text == ids[first].text;
    if (one_text) return 1;
    std::vector<std::string_view> texts;
    for (std::size_t i = first; i < end; ++i) texts.push_back(ids[i].text);
    std::sort(texts.begin(), texts.end());
    return static_cast<std::uint64_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
  };
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, count, 2 * kRecordGrain), std::uint64_t{0},
      [&](const tbb::blocked_range<std::size_t>& range, std::uint64_t n) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // Entry i - 1 may belong to the range before. If entries 98 to 101 share a hash and a
          // range starts at 100, it skips 100 and 101, as the run is counted where 98 lies.
          if (i > 0 && ids[i].hash == ids[i - 1].hash) continue;
          // The run is followed up to count, not range.end(), because the next range skips what is
          // left of it.
          std::size_t end = i + 1;
          while (end < count && ids[end].hash == ids[i].hash) ++end;
          n += run_distinct(i, end);
        }
        return n;
      },
      std::plus<>());
}

std::vector<PopulationQcRow> build_population_qc_rows(const std::vector<PopulationTable>& tables,
                                                      const std::vector<RelationTable>& relations) {
  std::vector<PopulationQcRow> rows;
  for (const auto& t : tables) {
    PopulationQcRow row;
    row.source = std::string(population_kind_text(t.kind));
    row.total_rows = t.rows;
    row.unique_persons = t.ids.size();
    row.missing_persons = t.missing;
    // Both subtractions are unsigned and stop at 0 instead of wrapping. With 10 rows, 2 missing
    // and 5 distinct identifiers, 8 rows have an identifier and 3 are duplicates.
    const std::uint64_t with_id = t.rows >= t.missing ? t.rows - t.missing : 0;
    row.duplicate_persons = with_id >= row.unique_persons ? with_id - row.unique_persons : 0;
    rows.push_back(std::move(row));
  }
  // The relation tables are counted side by side.
  std::vector<RelationCounts> counts(relations.size());
  // counts is sized beforehand and each task writes only its own element; the rows are appended
  // after the loop to keep list order.
  tbb::parallel_for(std::size_t{0}, relations.size(),
                    [&](std::size_t i) { counts[i] = count_relation_table(relations[i].records); });
  for (std::size_t i = 0; i < relations.size(); ++i) {
    const RelationTable& table = relations[i];
    const RelationCounts& c = counts[i];
    PopulationQcRow summary;
    summary.source = table.name;
    summary.total_rows = table.records.size();
    summary.unique_persons = c.persons;
    // Copied, not moved, since the kind and register rows below start from it and repeat its
    // totals. Its missing and duplicate counts stay unset and come out blank.
    rows.push_back(summary);
    for (std::size_t kind = 0; kind < c.per_kind.size(); ++kind) {
      if (c.per_kind[kind] == 0) continue;
      PopulationQcRow row = summary;
      row.relation_type = std::string(relation_kind_text(static_cast<RelationKind>(kind)));
      row.relation_rows = c.per_kind[kind];
      rows.push_back(std::move(row));
    }
    for (const auto& [code, count] : c.per_register) {
      PopulationQcRow row = summary;
      row.register_code = code;
      row.register_rows = count;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace korvane::population
