#include "lca/child_facts.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "artifacts/artifact_catalog.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/conversions.h"
#include "runtime/helpers.h"
#include "runtime/saturating.h"
#include "runtime/text.h"

namespace korvane::lca {

namespace fs = std::filesystem;
using columnar::Array;
using columnar::TypeId;

namespace {

// A file that is present but cannot be read; the error is kept as the cause.
InputError unreadable(Error cause) { return InputError{false, std::move(cause)}; }

// One prepared table read batch by batch with only the named columns; the
// columns that the file lacks are left out (their positions are none).
class ProjectedTable {
 public:
  static std::expected<ProjectedTable, InputError> open(const fs::path& path, const std::vector<std::string>& names) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::unexpected(InputError{true, {}});
    KORVANE_ASSIGN_OR_RETURN_WITH(auto file, columnar::ParquetFile::open(path), unreadable);
    ProjectedTable table;
    columnar::ParquetReadOptions options;
    options.batch_size = static_cast<std::int64_t>(config::parquet_tunables().reader_batch_size);
    for (const auto& name : names) {
      if (file->column_index(name)) {
        table.positions_.push_back(options.columns.size());
        options.columns.push_back(name);
      } else {
        table.positions_.push_back(std::nullopt);
      }
    }
    KORVANE_ASSIGN_OR_RETURN_WITH(auto reader, columnar::ParquetBatchReader::make(file, options), unreadable);
    table.reader_.emplace(std::move(reader));
    return table;
  }

  // The column of the i-th requested name in `batch`, or nullptr.
  const Array* column(const columnar::RecordBatch& batch, std::size_t i) const {
    return positions_[i] ? &batch.column(*positions_[i]) : nullptr;
  }
  bool has(std::size_t i) const { return positions_[i].has_value(); }

  Result<std::optional<columnar::RecordBatch>> next() { return reader_->next(); }

 private:
  std::vector<std::optional<std::size_t>> positions_;
  std::optional<columnar::ParquetBatchReader> reader_;
};

bool is_text(const Array* a) { return a && (a->type_id() == TypeId::Utf8 || a->type_id() == TypeId::LargeUtf8); }

std::optional<std::string_view> text_at(const Array* a, std::int64_t row) {
  if (!is_text(a) || a->is_null(row)) return std::nullopt;
  return a->string_value(row);
}

std::optional<std::int64_t> integer_at(const Array* a, std::int64_t row) {
  if (!a || a->is_null(row)) return std::nullopt;
  switch (a->type_id()) {
    case TypeId::Int32:
      return a->value<std::int32_t>(row);
    case TypeId::Int64:
      return a->value<std::int64_t>(row);
    case TypeId::UInt32:
      return a->value<std::uint32_t>(row);
    case TypeId::UInt64: {
      const std::uint64_t v = a->value<std::uint64_t>(row);
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::int32_t> int32_at(const Array* a, std::int64_t row) {
  auto v = integer_at(a, row);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

// A Date32 (or Int32 day count) cell, or a text cell by its digits
// (YYYYMMDD from the first eight); a day count outside the calendar gives
// none.
std::optional<Date> date_at(const Array* a, std::int64_t row) {
  if (!a || a->is_null(row)) return std::nullopt;
  if (is_text(a)) return registers::parse_yyyymmdd(a->string_value(row));
  if (a->type_id() != TypeId::Date32 && a->type_id() != TypeId::Int32) return std::nullopt;
  auto date = civil_from_days(a->value<std::int32_t>(row));
  if (!date) return std::nullopt;
  return *date;
}

std::string describe_type(const Array* a) { return a ? a->type().name() : std::string("absent"); }

// Walks every batch of `table`: `check(batch)` refuses a batch whose columns
// cannot be used, then `row(batch, i)` sees each of its rows.
template <class Check, class Row>
std::expected<void, InputError> for_each_row(ProjectedTable& table, Check&& check, Row&& row) {
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN_WITH(const auto batch, table.next(), unreadable);
    if (!batch) return {};
    const auto& b = *batch;
    KORVANE_RETURN_IF_ERROR_WITH(check(b), unreadable);
    for (std::int64_t i = 0; i < b.num_rows(); ++i) row(b, i);
  }
}

// The row's person (first column) when it is one of `keep`.
std::optional<std::string_view> kept_person(ProjectedTable& table, const columnar::RecordBatch& b, std::int64_t i,
                                            const PersonKeys& keep) {
  auto id = text_at(table.column(b, 0), i);
  if (!id || !keep.contains(std::string(*id))) return std::nullopt;
  return id;
}

template <class T>
void put(PersonTable<T>& table, std::string_view id, T value) {
  auto [it, inserted] = table.rows.try_emplace(std::string(id), value);
  if (!inserted) {
    it->second = std::move(value);
    ++table.duplicate_rows;
  }
}

// The person_id column must be text in every batch.
Status require_person_text(const Array* id) {
  if (!is_text(id)) return fail(fmt::format("column person_id is {}, not text", describe_type(id)));
  return {};
}

}  // namespace

std::optional<std::map<std::string, bool>> parse_category_json(std::string_view text) {
  // Only JSON white space may stand around the object; the parser would
  // pass over a leading byte-order mark.
  if (text.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (!it.value().is_boolean()) return std::nullopt;
    out[it.key()] = it.value().get<bool>();
  }
  return out;
}

std::expected<KvrResultsRead, InputError> read_kvr_results(const fs::path& prepare_dir) {
  const fs::path path = artifacts::artifact_path(prepare_dir, "kvr_results.parquet");
  KORVANE_ASSIGN_OR_RETURN(auto table, ProjectedTable::open(path, {"person_id", "is_kvr", "disease_categories_json"}));
  KvrResultsRead out;
  std::unordered_map<std::string, std::size_t> position;
  auto done = for_each_row(
      table,
      [&](const columnar::RecordBatch& b) -> Status {
        const Array* id = table.column(b, 0);
        const Array* flag = table.column(b, 1);
        if (!id || id->type_id() != TypeId::Utf8) {
          return fail(fmt::format("column person_id is {}, not text", describe_type(id)));
        }
        if (!flag || flag->type_id() != TypeId::Boolean) {
          return fail(fmt::format("column is_kvr is {}, not boolean", describe_type(flag)));
        }
        return {};
      },
      [&](const columnar::RecordBatch& b, std::int64_t i) {
        const Array* id = table.column(b, 0);
        const Array* flag = table.column(b, 1);
        if (id->is_null(i) || flag->is_null(i)) return;
        const std::string_view person = id->string_value(i);
        if (trim_unicode(person).empty()) {
          if (flag->bool_value(i)) ++out.blank_positive_ids;
          return;
        }
        KvrOutcomeRow row{std::string(person), flag->bool_value(i), {}, false};
        if (auto text = text_at(table.column(b, 2), i)) {
          if (auto categories = parse_category_json(*text)) {
            row.categories = std::move(*categories);
          } else {
            row.categories_malformed = true;
          }
        }
        auto [it, inserted] = position.try_emplace(row.person_id, out.rows.size());
        if (inserted) {
          out.rows.push_back(std::move(row));
        } else {
          out.rows[it->second] = std::move(row);
          ++out.duplicate_rows;
        }
      });
  KORVANE_RETURN_IF_ERROR(done);
  for (const auto& row : out.rows) out.malformed_categories += row.categories_malformed ? 1 : 0;
  return out;
}

std::expected<void, InputError> read_cohort_base_facts(const fs::path& prepare_dir, const PersonKeys& keep,
                                                       PreparedInputs& out) {
  KORVANE_ASSIGN_OR_RETURN(auto table,
                           ProjectedTable::open(artifacts::artifact_path(prepare_dir, "cohort_base.parquet"),
                                                {"person_id", "reference_date", "sex", "birth_date"}));
  return for_each_row(
      table,
      [&](const columnar::RecordBatch& b) -> Status {
        KORVANE_RETURN_IF_ERROR(require_person_text(table.column(b, 0)));
        const Array* ref = table.column(b, 1);
        if (!ref || (ref->type_id() != TypeId::Date32 && ref->type_id() != TypeId::Int32 && !is_text(ref))) {
          return fail(fmt::format("column reference_date is {}, not a date", describe_type(ref)));
        }
        return {};
      },
      [&](const columnar::RecordBatch& b, std::int64_t i) {
        if (auto ref = date_at(table.column(b, 1), i)) {
          if (!out.reference_date || *out.reference_date < *ref) out.reference_date = *ref;
        }
        const auto id = kept_person(table, b, i, keep);
        if (!id) return;
        put(out.cohort, *id, CohortFacts{int32_at(table.column(b, 2), i), date_at(table.column(b, 3), i)});
      });
}

std::expected<void, InputError> read_episode_summaries(const fs::path& prepare_dir, const PersonKeys& keep,
                                                       PreparedInputs& out) {
  KORVANE_ASSIGN_OR_RETURN(auto table,
                           ProjectedTable::open(artifacts::artifact_path(prepare_dir, "lpr_unified_episodes.parquet"),
                                                {"person_id", "patient_type", "contact_count"}));
  return for_each_row(
      table,
      [&](const columnar::RecordBatch& b) -> Status {
        return require_person_text(table.column(b, 0));
      },
      [&](const columnar::RecordBatch& b, std::int64_t i) {
        const auto id = kept_person(table, b, i, keep);
        if (!id) return;
        auto& summary = out.episodes.rows[std::string(*id)];
        summary.episodes = add_saturating(summary.episodes, 1);
        auto count = integer_at(table.column(b, 2), i);
        if (count && *count > 0)
          summary.contacts = add_saturating(summary.contacts, static_cast<std::uint64_t>(*count));
        if (auto type = text_at(table.column(b, 1), i)) {
          const std::string_view t = trim_unicode(*type);
          if (t == "emergency" || t == "Emergency") summary.has_emergency = true;
        }
      });
}

BirthFlags birth_flags_of(const BirthFactFields& f) {
  auto flag = [](std::optional<std::int32_t> v, auto test) -> std::optional<std::uint8_t> {
    if (!v) return std::nullopt;
    return test(*v) ? 1 : 0;
  };
  return BirthFlags{
      flag(f.gestational_age_days, [](std::int32_t v) { return v < 259; }),
      flag(f.gestational_age_days, [](std::int32_t v) { return v < 224; }),
      flag(f.birth_weight_grams, [](std::int32_t v) { return v < 2500; }),
      flag(f.birth_weight_grams, [](std::int32_t v) { return v < 1500; }),
      flag(f.apgar_score_5min, [](std::int32_t v) { return v < 7; }),
      flag(f.multiple_birth_flag, [](std::int32_t v) { return v > 0; }),
      flag(f.maternal_age, [](std::int32_t v) { return v < 25; }),
      flag(f.maternal_age, [](std::int32_t v) { return v >= 35; }),
      flag(f.parity, [](std::int32_t v) { return v >= 3; }),
  };
}

std::expected<void, InputError> read_birth_flags(const fs::path& prepare_dir, const PersonKeys& keep,
                                                 PreparedInputs& out) {
  KORVANE_ASSIGN_OR_RETURN(auto table,
                           ProjectedTable::open(artifacts::artifact_path(prepare_dir, "mfr_child_birth_fact.parquet"),
                                                {"person_id", "parity", "multiple_birth_flag", "gestational_age_days",
                                                 "birth_weight_grams", "apgar_score_5min", "maternal_age"}));
  return for_each_row(
      table,
      [&](const columnar::RecordBatch& b) -> Status {
        return require_person_text(table.column(b, 0));
      },
      [&](const columnar::RecordBatch& b, std::int64_t i) {
        const auto id = kept_person(table, b, i, keep);
        if (!id) return;
        auto at = [&](std::size_t c) { return int32_at(table.column(b, c), i); };
        put(out.birth_flags, *id, birth_flags_of(BirthFactFields{at(1), at(2), at(3), at(4), at(5), at(6)}));
      });
}

std::expected<void, InputError> read_censoring_facts(const fs::path& prepare_dir, const PersonKeys& keep,
                                                     PreparedInputs& out) {
  KORVANE_ASSIGN_OR_RETURN(auto table,
                           ProjectedTable::open(artifacts::artifact_path(prepare_dir, "cohort_censoring.parquet"),
                                                {"person_id", "eligible_resident", "death_date", "emigration_date"}));
  out.censoring_present = true;
  return for_each_row(
      table,
      [&](const columnar::RecordBatch& b) -> Status {
        KORVANE_RETURN_IF_ERROR(require_person_text(table.column(b, 0)));
        const Array* eligible = table.column(b, 1);
        if (!eligible || eligible->type_id() != TypeId::Boolean) {
          return fail(fmt::format("column eligible_resident is {}, not boolean", describe_type(eligible)));
        }
        return {};
      },
      [&](const columnar::RecordBatch& b, std::int64_t i) {
        const auto id = kept_person(table, b, i, keep);
        if (!id) return;
        const Array* eligible = table.column(b, 1);
        put(out.censoring, *id,
            CensoringFacts{!eligible->is_null(i) && eligible->bool_value(i), date_at(table.column(b, 2), i),
                           date_at(table.column(b, 3), i)});
      });
}

Date sixth_birthday(const Date& birth) {
  Date d = birth;
  d.year += 6;
  if (d.month == 2 && d.day == 29) d.day = 28;
  return d;
}

std::vector<LcaChildFacts> build_child_facts(std::vector<KvrOutcomeRow> outcomes, const PreparedInputs& inputs,
                                             const Date& reference_date, ChildrenLeftOut* left_out) {
  ChildrenLeftOut dropped;
  std::vector<LcaChildFacts> children;
  for (auto& row : outcomes) {
    if (!row.is_kvr) continue;
    if (trim_unicode(row.person_id).empty()) {
      ++dropped.blank_id;
      continue;
    }
    auto base = inputs.cohort.rows.find(row.person_id);
    if (base == inputs.cohort.rows.end()) {
      ++dropped.no_cohort_row;
      continue;
    }
    if (!base->second.birth_date) {
      ++dropped.no_birth_date;
      continue;
    }
    const Date birth = *base->second.birth_date;
    const Date sixth = sixth_birthday(birth);
    LcaChildFacts child;
    child.person_id = row.person_id;
    if (auto c = inputs.censoring.rows.find(row.person_id); c != inputs.censoring.rows.end()) {
      Date end = reference_date;
      if (c->second.death_date && *c->second.death_date < end) end = *c->second.death_date;
      if (c->second.emigration_date && *c->second.emigration_date < end) end = *c->second.emigration_date;
      child.full_followup_to_age6 = c->second.eligible_resident && !(end < sixth);
    } else {
      child.full_followup_to_age6 = !(reference_date < sixth);
    }
    if (auto e = inputs.episodes.rows.find(row.person_id); e != inputs.episodes.rows.end()) {
      child.has_emergency_episode = e->second.has_emergency;
    }
    child.sex = sex_label(base->second.sex);
    child.birth_year = birth.year;
    child.categories = std::move(row.categories);
    child.categories_malformed = row.categories_malformed;
    children.push_back(std::move(child));
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const LcaChildFacts& a, const LcaChildFacts& b) { return a.person_id < b.person_id; });
  if (left_out) *left_out = dropped;
  return children;
}

std::vector<std::string> build_candidate_indicators(std::vector<LcaChildFacts>& children,
                                                    const PreparedInputs& inputs) {
  std::vector<std::string> categories;
  {
    std::map<std::string, bool> all;
    for (const auto& child : children) {
      for (const auto& [name, value] : child.categories) all.emplace(name, value);
    }
    for (const auto& [name, value] : all) categories.push_back(name);
  }
  std::vector<std::string> names;
  for (const auto& c : categories) names.push_back("category_" + c);
  for (const char* name :
       {"has_emergency_episode", "episodes_ge_2", "episodes_ge_5", "contacts_ge_5", "preterm_lt_37w",
        "very_preterm_lt_32w", "low_birth_weight_lt_2500g", "very_low_birth_weight_lt_1500g", "apgar_5min_lt_7",
        "multiple_birth", "maternal_age_lt_25", "maternal_age_ge_35", "parity_ge_3"}) {
    names.emplace_back(name);
  }
  for (auto& child : children) {
    auto& values = child.indicator_values;
    values.clear();
    values.reserve(names.size());
    for (const auto& c : categories) {
      if (child.categories_malformed) {
        values.push_back(std::nullopt);  // unknown, not "no diagnosis"
        continue;
      }
      auto it = child.categories.find(c);
      values.push_back(it != child.categories.end() && it->second ? 1 : 0);
    }
    EpisodeSummary summary;
    if (auto e = inputs.episodes.rows.find(child.person_id); e != inputs.episodes.rows.end()) summary = e->second;
    values.push_back(summary.has_emergency ? 1 : 0);
    values.push_back(summary.episodes >= 2 ? 1 : 0);
    values.push_back(summary.episodes >= 5 ? 1 : 0);
    values.push_back(summary.contacts >= 5 ? 1 : 0);
    if (auto f = inputs.birth_flags.rows.find(child.person_id); f != inputs.birth_flags.rows.end()) {
      values.insert(values.end(), f->second.begin(), f->second.end());
    } else {
      values.insert(values.end(), 9, std::nullopt);
    }
  }
  return names;
}

}  // namespace korvane::lca
