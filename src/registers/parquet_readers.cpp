/*
 * Turns Parquet register files into vectors of typed records. A reader loads the whole file into
 * memory batches through with_parquet, resolves the column names to positions and refuses a file
 * whose mapped columns have types the fields cannot take. decode_batches then runs the reader's
 * row function over the batches in parallel; kept records go into a shared sink with their row
 * number in the file, and the sink is drained once all workers are done. The two population
 * readers stop earlier: they check the columns and accept only files without rows.
 */
#include "registers/parquet_readers.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "columnar/parquet_reader.h"
#include "registers/conversions.h"
#include "registers/parquet_cells.h"
#include "registers/read_errors.h"
#include "registers/record_sink.h"
#include "registers/text.h"
#include "config/parquet_tunables.h"

namespace korvane::registers {
namespace {

using columnar::RecordBatch;
using RowFailure = std::expected<void, RegisterFieldError>;

// The configured size is cast to a signed 64-bit value so that it can be compared with the file's
// row count, which is signed in Arrow style.
std::int64_t reader_batch_size() {
  return static_cast<std::int64_t>(config::parquet_tunables().reader_batch_size);
}

}  // namespace

// Opens the file and reads the column names from its metadata; no batch reader is made, so no row
// is decoded. An open failure comes back as its text.
std::expected<ColumnIndex, std::string> parquet_column_names(const std::filesystem::path& path) {
  auto file = columnar::ParquetFile::open(path);
  if (!file) return std::unexpected(file.error().to_string());
  std::vector<std::string> names;
  for (const auto& c : (*file)->columns()) names.push_back(c.name);
  return ColumnIndex::build(names);
}

// Loads every batch before returning, so memory use grows with the file. names, types and the
// index are built from one pass over the columns in file order, which is why a position resolved
// from the index can also be used on names, types and the columns of a batch. One failing batch
// fails the whole load.
std::expected<ParquetRegisterFile, std::string> open_parquet_register_file(const std::filesystem::path& path) {
  auto file = columnar::ParquetFile::open(path);
  if (!file) return std::unexpected(file.error().to_string());
  ParquetRegisterFile out;
  for (const auto& c : (*file)->columns()) {
    out.names.push_back(c.name);
    out.types.push_back(c.type);
  }
  out.index = ColumnIndex::build(out.names);
  columnar::ParquetReadOptions options;
  // The batch is never larger than the file, and never zero: a configured 1000 with 300 rows gives
  // 300, while an empty file gives min(1000, 0) = 0, raised to 1.
  options.batch_size = std::max<std::int64_t>(1, std::min<std::int64_t>(reader_batch_size(), (*file)->num_rows()));
  auto reader = columnar::ParquetBatchReader::make(*file, options);
  if (!reader) return std::unexpected(reader.error().to_string());
  while (true) {
    auto batch = reader->next();
    if (!batch) return std::unexpected(batch.error().to_string());
    // next() answers on two levels: the outer value tells an error from success, the inner one is
    // empty once the batches are used up. Both must be tested before the double dereference below.
    if (!*batch) break;
    out.batches.push_back(std::move(**batch));
  }
  return out;
}

namespace {

// Pairs the position a field was mapped to with what the field needs of its column. The position
// is empty when the file has no column for an optional field.
struct TypedColumn {
  std::optional<std::size_t> position;
  FieldShape shape;
};

// Every mapped column must convert to its field's type; a register never
// reads a column it cannot use as silently blank values.
RowFailure check_column_types(std::string_view reg, const std::filesystem::path& path, const ParquetRegisterFile& f,
                              std::initializer_list<TypedColumn> columns) {
  for (const auto& c : columns) {
    // A field without a column has no type to check, so it passes here and does not fail the file.
    if (!c.position) continue;
    // The position is used on types and names without a bounds check, so it has to come from the
    // index of this same file.
    const auto& type = f.types[*c.position];
    if (!column_converts(type, c.shape)) {
      // The first unfit column in the order of the caller's list ends the check; later ones are
      // not reported.
      return std::unexpected(column_type_error(reg, path, f.names[*c.position], type.name(), field_shape_name(c.shape)));
    }
  }
  return {};
}

// Decodes the batches on the worker pool, one batch per unit of work; the
// first failure in batch order is reported; the skip budget is checked once,
// after every batch; the records come out in file row order.
template <class Record, class RowFn>
ParquetResult<std::vector<Record>> decode_batches(std::string_view reg, const ParquetRegisterFile& f, SkipLog* log,
                                                  UnorderedRecordSink<Record>& sink, RowFn&& row_fn) {
  // Running totals of the batch sizes give each batch the file row it starts at. Batches of 100,
  // 100 and 40 rows give 0, 100, 200, 240, so row 5 of the third batch has ordinal 205. The extra
  // last entry holds the total.
  std::vector<std::uint64_t> first_row(f.batches.size() + 1, 0);
  for (std::size_t b = 0; b < f.batches.size(); ++b) {
    first_row[b + 1] = first_row[b] + static_cast<std::uint64_t>(f.batches[b].num_rows());
  }
  // Tells workers not to begin further batches after a failure. It is read only between batches,
  // so a batch already running goes on until its end or its own failure.
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, RegisterFieldError>> failure;
  try {
    // Grain size 1 lets the scheduler split the work down to single batches. Rows within a batch
    // are visited in order, but batches overlap in time, so row_fn must be callable from several
    // threads at once and the order of pushes means nothing.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, f.batches.size(), 1), [&](const auto& range) {
      for (std::size_t b = range.begin(); b != range.end(); ++b) {
        if (stop.load()) return;
        const RecordBatch& batch = f.batches[b];
        const Columns& columns = batch.columns();
        for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
          // Counted before the row is decoded, so rows that the row function drops are included.
          // The counter is shared by all workers, hence the atomic add.
          if (log) log->rows_read.fetch_add(1);
          // The ordinal is the row's number in the file, not in the batch. Dropped rows leave
          // gaps: if only rows 0, 2 and 5 are kept, the sink gets the ordinals 0, 2 and 5.
          auto r = row_fn(columns, row, first_row[b] + static_cast<std::uint64_t>(row));
          if (!r) {
            std::lock_guard lock(failure_mutex);
            // Several running batches may fail, so the lowest batch number among them is kept: a
            // failure in batch 5 is replaced by a later one from batch 2, but not by one from
            // batch 7. Only the first failing row of a batch gets here, as the batch ends there.
            if (!failure || failure->first > b) failure.emplace(b, std::move(r.error()));
            stop = true;
            return;
          }
        }
      }
    });
  } catch (const std::exception& e) {
    // TBB rethrows an exception from a worker on the calling thread, so catching it here turns it
    // into an ordinary error value for the register.
    return std::unexpected(decoder_fatal_error(reg, std::string("batch decoding failed: ") + e.what()));
  }
  // No lock is needed any more, because parallel_for returns only after its workers are done. A
  // failure returns before the budget check and the drain, so no partial result gets out.
  if (failure) return std::unexpected(decoder_fatal_error(reg, failure->second.to_string()));
  if (log) {
    // Checked on the totals of the whole file. Readers that pass no log have neither row counts
    // nor a budget.
    if (auto budget = check_skip_budget(*log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  }
  // Draining must wait until here, when no worker can still be pushing into the sink.
  auto drained = sink.drain();
  if (!drained) return std::unexpected(drain_error(reg, kParquetSinkPoisoned));
  return std::move(*drained);
}

// Turns a refused push into a row failure, which makes decode_batches stop and report it. Record
// is deduced from both the sink and the record, so a named record must be passed with std::move;
// an lvalue does not compile.
template <class Record>
RowFailure push(std::string_view reg, UnorderedRecordSink<Record>& sink, Record&& record, std::uint64_t ordinal) {
  if (!sink.push(std::move(record), ordinal)) return std::unexpected(converted_sink_error(reg, kParquetSinkPoisoned));
  return {};
}

// Opens and loads the file, then hands it to fn. The file lives only for this call, so what fn
// returns must own its data and must not point into the batches. The return type is that of fn,
// which is why the callers' lambdas spell theirs out.
template <class Fn>
auto with_parquet(std::string_view reg, const std::filesystem::path& path, Fn&& fn)
    -> decltype(fn(std::declval<const ParquetRegisterFile&>())) {
  auto file = open_parquet_register_file(path);
  if (!file) return std::unexpected(parquet_read_error(reg, path, file.error()));
  return fn(*file);
}

// A text of a column read as the SAS conversions read texts: trimmed, blank gives none.
std::optional<std::string> trimmed_text(const Columns& c, std::optional<std::size_t> p, std::int64_t row) {
  auto t = text_value(c, p, row);
  if (!t) return std::nullopt;
  // The view points into the local text, so the result has to be a new string. "  A12 " gives
  // "A12", and "   " gives none.
  const std::string_view v = trim_ws(*t);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// The population readers never decode a Parquet row.
RegisterFieldError no_batch_decoding(std::string_view reg) {
  // The message is wrapped in steps: a register error on the field "batch" is rendered as text,
  // that text becomes a configuration error, and this is turned back into a register error.
  const RegisterFieldError e = RegisterFieldError::make(reg, "batch", std::nullopt,
                                                        "batch decoding is not implemented for this register reader");
  return RegisterFieldError::from_sas7bdat(invalid_sas_configuration(e.to_string()));
}

}  // namespace

// Succeeds only for a file whose columns resolve and which holds no rows.
ParquetResult<std::vector<PopulationIdShard>> read_population_table_parquet(const std::filesystem::path& path) {
  constexpr std::string_view reg = kPopulationTableRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<PopulationIdShard>> {
    // The resolved map is needed only for its success or error; no cell is read through it.
    // Resolving first means that a file with wrong columns is reported for its columns, even if it
    // also has rows.
    if (auto map = resolve_population_table_columns(f.index); !map) {
      return std::unexpected(decoder_fatal_error(
          reg, RegisterFieldError::from_sas7bdat(invalid_sas_configuration(map.error().to_string())).to_string()));
    }
    for (const auto& b : f.batches) {
      // Batches without rows are let through, so an empty file passes however many empty batches
      // it yields.
      if (b.num_rows() > 0) return std::unexpected(decoder_fatal_error(reg, no_batch_decoding(reg).to_string()));
    }
    // The result has kSinkShardCount empty shards, not zero elements, so a caller can still go
    // through the shards by number.
    return std::vector<PopulationIdShard>(kSinkShardCount);
  });
}

// The flag picks both the register name used in errors and the column resolver, so the two always
// match. As with the population table, a file that has rows is refused and a valid empty one gives
// an empty vector.
ParquetResult<std::vector<RelationRecord>> read_relations_parquet(const std::filesystem::path& path, bool partner) {
  const std::string_view reg = partner ? kPopulationPartnerRegister : kPopulationRelationRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<RelationRecord>> {
    const auto map = partner ? resolve_population_partner_relation_columns(f.index)
                             : resolve_population_relation_columns(f.index);
    if (!map) return std::unexpected(decoder_fatal_error(reg, map.error().to_string()));
    for (const auto& b : f.batches) {
      if (b.num_rows() > 0) return std::unexpected(decoder_fatal_error(reg, no_batch_decoding(reg).to_string()));
    }
    return std::vector<RelationRecord>();
  });
}

// ---- BEF and MFR ------------------------------------------------------------------------------

namespace {

// The fields the keep rule reads: the person, the age and the birth date.
std::optional<BefRecord> decode_bef_parquet_key(const Columns& c, std::int64_t row, const BefColumnMap& map) {
  auto person = identifier_value(c, map.person_id, row);
  // A record cannot exist without its person, so a missing identifier gives none before the other
  // key cells are read.
  if (!person) return std::nullopt;
  // The record is built inside the optional and filled through the reference, which avoids
  // building it apart and moving it in.
  std::optional<BefRecord> out(std::in_place);
  BefRecord& r = *out;
  r.person_id = std::move(*person);
  r.age = int32_value(c, map.at(BefField::age), row, false);
  r.birth_date = date_value(c, map.at(BefField::birth_date), row);
  return out;
}

// The other fields of a record whose key fields are decoded.
void decode_bef_parquet_rest(const Columns& c, std::int64_t row, const BefColumnMap& map, BefRecord& r) {
  using F = BefField;
  const auto at = [&](F field) { return map.at(field); };
  r.sex = int32_value(c, at(F::sex), row, false);
  // Sex may be stored as a number or as a text. A number from the integer reader is final; only
  // without one is the cell read as text and passed to sex_from_text. A cell with neither leaves
  // the field empty.
  if (!r.sex) {
    if (auto t = text_value(c, at(F::sex), row)) r.sex = sex_from_text(*t);
  }
  // One short reader per kind of field. The reader used for a field has to agree with the shape
  // listed for it in read_bef_parquet: i with Int32, t with Text, id with Identifier and d with
  // Date. Changing one side alone would let a column through the check that the reader does not
  // expect.
  auto i = [&](F field) { return int32_value(c, at(field), row, false); };
  auto t = [&](F field) { return text_value(c, at(field), row); };
  auto id = [&](F field) { return identifier_value(c, at(field), row); };
  auto d = [&](F field) { return date_value(c, at(field), row); };
  r.civil_status = t(F::civil_status);
  r.municipality = t(F::municipality);
  r.region = t(F::region);
  r.household_size = i(F::household_size);
  r.household_children = i(F::household_children);
  r.family_size = i(F::family_size);
  r.family_children = i(F::family_children);
  r.household_type = i(F::household_type);
  r.family_type = i(F::family_type);
  r.family_id = t(F::family_id);
  r.fm_mark = i(F::fm_mark);
  r.spouse_id = id(F::spouse_id);
  r.cohabiting_partner_id = id(F::cohabiting_partner_id);
  r.mother_id = id(F::mother_id);
  r.father_id = id(F::father_id);
  r.origin_country = i(F::origin_country);
  r.ie_type = i(F::ie_type);
  r.citizenship = i(F::citizenship);
  r.residence_from = d(F::residence_from);
  r.civil_status_from = d(F::civil_status_from);
  r.family_position = i(F::family_position);
  r.cpr_check = t(F::cpr_check);
  r.cpr_type = t(F::cpr_type);
  r.version = i(F::version);
}

}  // namespace

// Decodes one full row without a keep rule. It gives none only when the person identifier is
// missing; any other missing cell just leaves its field empty.
std::optional<BefRecord> decode_bef_parquet_row(const Columns& c, std::int64_t row, const BefColumnMap& map) {
  auto r = decode_bef_parquet_key(c, row, map);
  if (r) decode_bef_parquet_rest(c, row, map, *r);
  return r;
}

// Rows are judged on person, age and birth date before the other fields are decoded, which saves
// most of the work for rejected rows. The key cells are read here in the same way as in
// decode_bef_parquet_key, so a change to one of the two places belongs in the other as well.
ParquetResult<std::vector<BefRecord>> read_bef_parquet(const std::filesystem::path& path, const BefKeepFilter& filter,
                                                       const BefAliases& aliases,
                                                       const std::function<void(BefRecord&&)>* consumer) {
  constexpr std::string_view reg = kBefRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<BefRecord>> {
    const auto map = resolve_bef_columns(f.index, aliases);
    if (!map) return std::unexpected(decoder_fatal_error(reg, map.error().to_string()));
    using F = BefField;
    const auto at = [&](F field) { return map->at(field); };
    // Runs once per file, before any row. Sex is listed as Int32OrText because its decoding falls
    // back to text, while the other number fields need a column that reads as integers.
    const auto check = check_column_types(
        reg, path, f,
        {{map->person_id, FieldShape::Identifier}, {at(F::sex), FieldShape::Int32OrText},
         {at(F::age), FieldShape::Int32}, {at(F::birth_date), FieldShape::Date},
         {at(F::civil_status), FieldShape::Text}, {at(F::municipality), FieldShape::Text},
         {at(F::region), FieldShape::Text}, {at(F::household_size), FieldShape::Int32},
         {at(F::household_children), FieldShape::Int32}, {at(F::family_size), FieldShape::Int32},
         {at(F::family_children), FieldShape::Int32}, {at(F::household_type), FieldShape::Int32},
         {at(F::family_type), FieldShape::Int32}, {at(F::family_id), FieldShape::Text},
         {at(F::fm_mark), FieldShape::Int32}, {at(F::spouse_id), FieldShape::Identifier},
         {at(F::cohabiting_partner_id), FieldShape::Identifier}, {at(F::mother_id), FieldShape::Identifier},
         {at(F::father_id), FieldShape::Identifier}, {at(F::origin_country), FieldShape::Int32},
         {at(F::ie_type), FieldShape::Int32}, {at(F::citizenship), FieldShape::Int32},
         {at(F::residence_from), FieldShape::Date}, {at(F::civil_status_from), FieldShape::Date},
         {at(F::family_position), FieldShape::Int32}, {at(F::cpr_check), FieldShape::Text},
         {at(F::cpr_type), FieldShape::Text}, {at(F::version), FieldShape::Int32}});
    if (!check) return std::unexpected(check.error());
    SkipLog log;
    UnorderedRecordSink<BefRecord> sink;
    // Set before decoding starts, since the workers push into the sink from the first batch on.
    if (consumer) sink.set_consumer(*consumer);
    return decode_batches(reg, f, &log, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      // The keep rule reads only the key fields: a rejected row is not decoded further.
      auto person = identifier_value(c, map->person_id, row);
      // An empty return means success without a record: the row is dropped and the batch goes on.
      // It has already been counted as read.
      if (!person) return {};
      const auto age = int32_value(c, map->at(BefField::age), row, false);
      const auto birth = date_value(c, map->at(BefField::birth_date), row);
      if (!keep_bef_key(filter, *person, age, birth)) return {};
      // The values read for the keep rule are moved or copied into the record, so the key cells
      // are not converted a second time.
      BefRecord r;
      r.person_id = std::move(*person);
      r.age = age;
      r.birth_date = birth;
      decode_bef_parquet_rest(c, row, *map, r);
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

// The year comes from the first source that has it: the year column, then the birth date, then the
// default year. A row without a person or without a year gives none.
std::optional<MfrRecord> decode_mfr_parquet_row(const Columns& c, std::int64_t row, const MfrColumnMap& m,
                                                std::optional<std::size_t> year_position,
                                                std::optional<std::int32_t> default_year) {
  auto person = identifier_value(c, m.person_id, row);
      if (!person) return std::nullopt;
      std::optional<std::int32_t> year = int32_value(c, year_position, row, false);
      if (!year && m.birth_date) {
        if (auto d = date_value(c, m.birth_date, row)) {
          // A birth date of 2004-03-17 gives the year 2004.
          year = static_cast<std::int32_t>(year_of(*d));
        } else if (auto t = text_value(c, m.birth_date, row)) {
          year = parse_flexible_date(*t);
        }
        // A file with a birth-date column never uses the default year. With a default of 2010, a
        // row lacking both year and birth date is dropped here, while the same row in a file
        // without a birth-date column gets 2010.
        if (!year) return std::nullopt;
      } else if (!year) {
        year = default_year;
      }
      // The default year may itself be empty, so this test is still needed before the year is
      // dereferenced below.
      if (!year) return std::nullopt;
      MfrRecord r;
      r.person_id = std::move(*person);
      r.year = *year;
      r.mother_id = identifier_value(c, m.mother_id, row);
      r.father_id = identifier_value(c, m.father_id, row);
      auto i = [&](std::optional<std::size_t> p) { return int32_value(c, p, row, true); };
      r.parity = i(m.parity);
      r.births_count = i(m.births_count);
      r.multiple_birth_number = i(m.multiple_birth_number);
      r.multiple_birth_flag = i(m.multiple_birth_flag);
      // Length of pregnancy can come from a days column, or from weeks with extra days. All three
      // cells are handed over, empty or not, and the choice between them is left to
      // gestational_age_days.
      r.gestational_age_days =
          gestational_age_days(i(m.gestational_days), i(m.gestational_weeks), i(m.gestational_days_after_weeks));
      r.birth_weight_grams = i(m.birth_weight_grams);
      r.apgar_score_5min = i(m.apgar_score_5min);
      r.maternal_age = i(m.maternal_age);
      r.paternal_age = i(m.paternal_age);
      r.source_table = text_value(c, m.source_table, row);
  return r;
}

ParquetResult<std::vector<MfrRecord>> read_mfr_parquet(const std::filesystem::path& path, const MfrKeepFilter& filter) {
  constexpr std::string_view reg = kMfrRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<MfrRecord>> {
    const auto cols = resolve_mfr_columns(f.index, path);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    // The year column and the default year sit beside the map in cols, not inside it, so they are
    // passed to the row decoder separately.
    const MfrColumnMap& m = cols->map;
    // The counts, ages and measures are Int32OrText, so a text that is not an integer leaves that
    // one field empty. The year column is Int32, as the record's year depends on it.
    const auto check = check_column_types(
        reg, path, f,
        {{m.person_id, FieldShape::Identifier}, {m.mother_id, FieldShape::Identifier},
         {m.father_id, FieldShape::Identifier}, {cols->year, FieldShape::Int32}, {m.birth_date, FieldShape::Date},
         {m.parity, FieldShape::Int32OrText}, {m.births_count, FieldShape::Int32OrText},
         {m.multiple_birth_number, FieldShape::Int32OrText}, {m.multiple_birth_flag, FieldShape::Int32OrText},
         {m.gestational_days, FieldShape::Int32OrText}, {m.gestational_weeks, FieldShape::Int32OrText},
         {m.gestational_days_after_weeks, FieldShape::Int32OrText}, {m.birth_weight_grams, FieldShape::Int32OrText},
         {m.apgar_score_5min, FieldShape::Int32OrText}, {m.maternal_age, FieldShape::Int32OrText},
         {m.paternal_age, FieldShape::Int32OrText}, {m.source_table, FieldShape::Text}});
    if (!check) return std::unexpected(check.error());
    SkipLog log;
    UnorderedRecordSink<MfrRecord> sink;
    return decode_batches(reg, f, &log, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      auto r = decode_mfr_parquet_row(c, row, m, cols->year, cols->default_year);
      // The keep rule takes a finished record, so the row is decoded in full first, unlike in the
      // BEF reader. Rows dropped by the decoder and by the filter are treated alike: neither is a
      // failure.
      if (!r || !keep_mfr_record(filter, *r)) return {};
      return push(reg, sink, std::move(*r), ordinal);
    });
  });
}

// ---- Vital registers ---------------------------------------------------------------------------

namespace {

// Shared frame of the four vital readers. It sets the person and the two cpr fields itself, so
// Record must have them, and leaves the register's own fields to fill. Workers call fill at the
// same time, so it must not change shared state; the lambdas passed below capture nothing.
template <class Record, class Fill>
ParquetResult<std::vector<Record>> read_vital_parquet(VitalRegister which, const std::filesystem::path& path,
                                                      const PersonSet* persons, Fill fill) {
  const std::string_view reg = vital_register_text(which);
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Record>> {
    const auto cols = resolve_vital_columns(which, f.index, path);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    const VitalColumns& v = *cols;
    // The list names the columns of all the vital registers. Those that this register does not map
    // have no position and pass, so one list serves every caller.
    auto check = check_column_types(
        reg, path, f,
        {{v.person_id, FieldShape::Identifier}, {v.death_date, FieldShape::Date}, {v.status_date, FieldShape::Date},
         {v.age_at_death, FieldShape::Int32OrText}, {v.event_date, FieldShape::Date}, {v.event_code, FieldShape::Text},
         {v.country_code, FieldShape::Int32OrText}, {v.cause_primary, FieldShape::Text},
         {v.cause_secondary_1, FieldShape::Text}, {v.cause_secondary_2, FieldShape::Text},
         {v.cause_secondary_3, FieldShape::Text}, {v.cause_manner, FieldShape::Text},
         {v.underlying_cause, FieldShape::Text}, {v.chain_1a, FieldShape::Text}, {v.chain_1b, FieldShape::Text},
         {v.chain_1c, FieldShape::Text}, {v.chain_1d, FieldShape::Text}, {v.municipality, FieldShape::Text},
         {v.cpr_check, FieldShape::Text}, {v.cpr_type, FieldShape::Text}});
    if (!check) return std::unexpected(check.error());
    // The number of these columns varies from file to file, so they cannot be part of the fixed
    // list and are checked one by one.
    for (const auto& p : v.other_causes) {
      check = check_column_types(reg, path, f, {{p, FieldShape::Text}});
      if (!check) return std::unexpected(check.error());
    }
    // Warns once per file, not per row, and only after the type check has passed. An identifier
    // 0012345678 stored as a number reads as "12345678", which no longer equals the same
    // identifier taken from a text column.
    if (!columnar::is_text(f.types[v.person_id].id)) {
      emit_register_warning("study_kvr_prepare::vital",
                            fmt::format("{}: person column {} holds numbers ({}); they are read as decimal text, and "
                                        "leading zeros of the identifiers may be lost",
                                        path.string(), f.names[v.person_id], f.types[v.person_id].name()));
    }
    SkipLog log;
    UnorderedRecordSink<Record> sink;
    return decode_batches(reg, f, &log, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      auto person = identifier_value(c, v.person_id, row);
      // The person test comes first, so no other cell of a rejected row is converted.
      if (!person || !keep_vital_person(persons, *person)) return {};
      Record r;
      r.person_id = std::move(*person);
      r.cpr_check = trimmed_text(c, v.cpr_check, row);
      r.cpr_type = trimmed_text(c, v.cpr_type, row);
      // fill has no way to reject a row: once the person is kept, the record is pushed even if all
      // of its own fields came out empty.
      fill(r, c, row, v);
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

}  // namespace

// A kept person whose death date is missing or unreadable still gives a record, with an empty
// date. Callers have to allow for that.
ParquetResult<std::vector<DodDeathRecord>> read_dod_parquet(const std::filesystem::path& path, const PersonSet* persons) {
  return read_vital_parquet<DodDeathRecord>(
      VitalRegister::Dod, path, persons, [](DodDeathRecord& r, const Columns& c, std::int64_t row, const VitalColumns& v) {
        r.death_date = date_value(c, v.death_date, row);
        r.age_at_death = int32_value(c, v.age_at_death, row, true);
      });
}

ParquetResult<std::vector<VndsRecord>> read_vnds_parquet(const std::filesystem::path& path, const PersonSet* persons) {
  return read_vital_parquet<VndsRecord>(
      VitalRegister::Vnds, path, persons, [](VndsRecord& r, const Columns& c, std::int64_t row, const VitalColumns& v) {
        r.event_date = date_value(c, v.event_date, row);
        // Trimming makes a blank code none, so callers never see an event code made only of
        // spaces.
        r.event_code = trimmed_text(c, v.event_code, row);
        r.country_code = int32_value(c, v.country_code, row, true);
      });
}

ParquetResult<std::vector<DodsaarsRecord>> read_dodsaars_parquet(const std::filesystem::path& path,
                                                                 const PersonSet* persons) {
  return read_vital_parquet<DodsaarsRecord>(
      VitalRegister::Dodsaars, path, persons,
      [](DodsaarsRecord& r, const Columns& c, std::int64_t row, const VitalColumns& v) {
        r.death_date = date_value(c, v.death_date, row);
        r.cause_primary = trimmed_text(c, v.cause_primary, row);
        // Each secondary cause keeps its own field: if the first is blank and the second filled,
        // the second does not move up.
        r.cause_secondary_1 = trimmed_text(c, v.cause_secondary_1, row);
        r.cause_secondary_2 = trimmed_text(c, v.cause_secondary_2, row);
        r.cause_secondary_3 = trimmed_text(c, v.cause_secondary_3, row);
        r.cause_manner = trimmed_text(c, v.cause_manner, row);
      });
}

ParquetResult<std::vector<DodsaasgRecord>> read_dodsaasg_parquet(const std::filesystem::path& path,
                                                                 const PersonSet* persons) {
  return read_vital_parquet<DodsaasgRecord>(
      VitalRegister::Dodsaasg, path, persons,
      [](DodsaasgRecord& r, const Columns& c, std::int64_t row, const VitalColumns& v) {
        r.death_date = date_value(c, v.death_date, row);
        r.status_date = date_value(c, v.status_date, row);
        r.underlying_cause = trimmed_text(c, v.underlying_cause, row);
        r.chain_1a = trimmed_text(c, v.chain_1a, row);
        r.chain_1b = trimmed_text(c, v.chain_1b, row);
        r.chain_1c = trimmed_text(c, v.chain_1c, row);
        r.chain_1d = trimmed_text(c, v.chain_1d, row);
        // Blank causes are left out and the rest close up in column order: the cells "A", blank,
        // "C" give a list of two, "A" and "C". The place in the list therefore does not tell the
        // column, unlike with the chain fields above.
        for (const auto& p : v.other_causes) {
          if (auto t = trimmed_text(c, p, row)) r.other_causes.push_back(std::move(*t));
        }
        r.municipality = trimmed_text(c, v.municipality, row);
      });
}

// ---- LPR2 --------------------------------------------------------------------------------------

ParquetResult<std::vector<Lpr2VisitRecord>> read_lpr2_visits_parquet(const std::filesystem::path& path,
                                                                     const EventKeepFilter* filter) {
  constexpr std::string_view reg = kLpr2BesRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr2VisitRecord>> {
    const auto cols = resolve_lpr2_bes_columns(f.index, path);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    auto check = check_column_types(reg, path, f,
                                    {{cols->person_id, FieldShape::Identifier}, {cols->recnum, FieldShape::Text},
                                     {cols->visit_date, FieldShape::Date}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<Lpr2VisitRecord> sink;
    // The LPR readers pass no skip log, so their rows are not counted and no skip budget applies.
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      Lpr2VisitRecord r;
      // The person stays optional in a visit, so a row without one is not dropped here but goes to
      // the keep rule as it is.
      r.person_id = identifier_value(c, cols->person_id, row);
      r.recnum = text_or_empty(text_value(c, cols->recnum, row));
      r.visit_date = date_value(c, cols->visit_date, row);
      if (!keep_lpr2_visit(filter, r)) return {};
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

ParquetResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admissions_parquet(const std::filesystem::path& path,
                                                                                 const EventKeepFilter* filter) {
  constexpr std::string_view reg = kLpr2AdmRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr2AdmissionIndexEntry>> {
    const auto cols = resolve_lpr2_adm_scan_columns(f.index, path);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    auto check = check_column_types(reg, path, f,
                                    {{cols->person_id, FieldShape::Identifier},
                                     {cols->columns.recnum, FieldShape::Text},
                                     {cols->columns.admission_date, FieldShape::Date},
                                     {cols->columns.discharge_date, FieldShape::Date}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<Lpr2AdmissionIndexEntry> sink;
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      Lpr2AdmissionIndexEntry r;
      // Here the person is a plain string, so a missing identifier becomes an empty text and no
      // longer differs from an empty one.
      r.person_id = text_or_empty(identifier_value(c, cols->person_id, row));
      r.recnum = text_or_empty(text_value(c, cols->columns.recnum, row));
      // An admission is of no use without its recnum, so such a row is dropped before the dates
      // are read. Only the test trims: the stored recnum stays as text_value gave it.
      if (trim_ws(r.recnum).empty()) return {};
      r.admission_date = date_value(c, cols->columns.admission_date, row);
      r.discharge_date = date_value(c, cols->columns.discharge_date, row);
      if (!keep_lpr2_admission(filter, r)) return {};
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

// The recnum position is a separate argument because the scan columns hold it apart from the
// diagnosis columns. A missing recnum or code becomes an empty text, while the type, subtype and
// date stay empty optionals, so the row always gives a record.
Lpr2DiagnosisRecord decode_lpr2_diag_parquet_row(const Columns& c, std::int64_t row, const Lpr2DiagColumns& d,
                                                 std::size_t recnum_position) {
  Lpr2DiagnosisRecord r;
  r.recnum = text_or_empty(text_value(c, recnum_position, row));
  r.diagnosis_code = text_or_empty(text_value(c, d.diagnosis_code, row));
  r.diagnosis_type = text_value(c, d.diagnosis_type, row);
  r.diagnosis_subtype = text_value(c, d.diagnosis_subtype, row);
  r.diagnosis_date = date_value(c, d.diagnosis_date, row);
  return r;
}

ParquetResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses_parquet(const std::filesystem::path& path,
                                                                            const RecnumSet* admitted) {
  constexpr std::string_view reg = kLpr2DiagRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr2DiagnosisRecord>> {
    const auto cols = resolve_lpr2_diag_scan_columns(f.index, path);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    // This reference points into cols, which stays alive until decode_batches has returned, so the
    // workers can use it.
    const auto& d = cols->columns;
    auto check = check_column_types(reg, path, f,
                                    {{cols->recnum, FieldShape::Text}, {d.diagnosis_code, FieldShape::Text},
                                     {d.diagnosis_type, FieldShape::Text}, {d.diagnosis_subtype, FieldShape::Text},
                                     {d.diagnosis_date, FieldShape::Date}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<Lpr2DiagnosisRecord> sink;
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      Lpr2DiagnosisRecord r = decode_lpr2_diag_parquet_row(c, row, d, cols->recnum);
      // The filter gets the set of admitted recnums as a pointer and judges a fully decoded
      // record.
      if (!keep_lpr2_diagnosis_parquet(admitted, r)) return {};
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

// Gives one text per row in file row order, without filter or removal of duplicates. The rows "7",
// null, "7" give "7", "", "7", so a caller that wants distinct values has to reduce them itself.
ParquetResult<std::vector<std::string>> read_lpr2_diag_recnums_parquet(const std::filesystem::path& path) {
  constexpr std::string_view reg = kLpr2DiagRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<std::string>> {
    const auto cols = resolve_lpr2_diag_recnum_columns(f.index, path);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    auto check = check_column_types(reg, path, f, {{cols->recnum, FieldShape::Text}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<std::string> sink;
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      return push(reg, sink, text_or_empty(text_value(c, cols->recnum, row)), ordinal);
    });
  });
}

// ---- LPR3 --------------------------------------------------------------------------------------

Lpr3RawContact decode_lpr3_kontakter_parquet_row(const Columns& c, std::int64_t row, const Lpr3KontakterColumns& k) {
      Lpr3RawContact r;
      // Contact and person are plain strings, empty when the cell is missing. The remaining texts
      // stay optional, so a missing value can still be told from a present one.
      r.contact_id = text_or_empty(text_value(c, k.contact_id, row));
      r.person_id = text_or_empty(identifier_value(c, k.person_id, row));
      r.episode_id = text_value(c, k.episode_id, row);
      r.contact_type = text_value(c, k.contact_type, row);
      r.start_date = date_value(c, k.start_date, row);
      r.end_date = date_value(c, k.end_date, row);
      // Timestamps have their own columns and are not derived from the dates above, nor the dates
      // from them. Either may be empty while the other is set.
      r.start_timestamp = datetime_value(c, k.start_timestamp, row);
      r.end_timestamp = datetime_value(c, k.end_timestamp, row);
      r.source_system = text_value(c, k.source_system, row);
      r.referral_reason = text_value(c, k.referral_reason, row);
      r.referral_method = text_value(c, k.referral_method, row);
      r.contact_reason = text_value(c, k.contact_reason, row);
      r.priority = text_value(c, k.priority, row);
      r.unit_answering = text_value(c, k.unit_answering, row);
      r.unit_referring = text_value(c, k.unit_referring, row);
      r.unit_admitting = text_value(c, k.unit_admitting, row);
  return r;
}

ParquetResult<std::vector<Lpr3RawContact>> read_lpr3_kontakter_parquet(const std::filesystem::path& path,
                                                                        const EventKeepFilter* filter) {
  constexpr std::string_view reg = kLpr3KontakterRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr3RawContact>> {
    const auto cols = resolve_lpr3_kontakter_columns(f.index);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    const auto& k = *cols;
    // The dates are checked as Date and the timestamps as DateTime, in step with date_value and
    // datetime_value in the row decoder. A field added there needs its entry here too.
    auto check = check_column_types(
        reg, path, f,
        {{k.contact_id, FieldShape::Text}, {k.person_id, FieldShape::Identifier}, {k.episode_id, FieldShape::Text},
         {k.contact_type, FieldShape::Text}, {k.start_date, FieldShape::Date}, {k.end_date, FieldShape::Date},
         {k.start_timestamp, FieldShape::DateTime}, {k.end_timestamp, FieldShape::DateTime},
         {k.source_system, FieldShape::Text}, {k.referral_reason, FieldShape::Text},
         {k.referral_method, FieldShape::Text}, {k.contact_reason, FieldShape::Text}, {k.priority, FieldShape::Text},
         {k.unit_answering, FieldShape::Text}, {k.unit_referring, FieldShape::Text},
         {k.unit_admitting, FieldShape::Text}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<Lpr3RawContact> sink;
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      Lpr3RawContact r = decode_lpr3_kontakter_parquet_row(c, row, k);
      // The keep rule sees the whole contact, so rejected rows cost a full decode. A row without a
      // contact id is not dropped before it; the rule sees an empty id.
      if (!keep_lpr3_contact(filter, r)) return {};
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

// Reads the start and end times and the reporting system of the contacts in wanted. The set is
// taken by reference and read by all workers, so it must not change while the call runs.
ParquetResult<std::vector<Lpr3KontaktRecord>> read_lpr3_kontakt_parquet(const std::filesystem::path& path,
                                                                        const WantedContacts& wanted) {
  constexpr std::string_view reg = kLpr3KontaktRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr3KontaktRecord>> {
    const auto cols = resolve_lpr3_kontakt_columns(f.index);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    auto check = check_column_types(reg, path, f,
                                    {{cols->contact_id, FieldShape::Text}, {cols->start_timestamp, FieldShape::DateTime},
                                     {cols->end_timestamp, FieldShape::DateTime},
                                     {cols->reporting_system, FieldShape::Text}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<Lpr3KontaktRecord> sink;
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      Lpr3KontaktRecord r;
      r.contact_id = text_or_empty(text_value(c, cols->contact_id, row));
      r.start_timestamp = datetime_value(c, cols->start_timestamp, row);
      r.end_timestamp = datetime_value(c, cols->end_timestamp, row);
      r.reporting_system = text_value(c, cols->reporting_system, row);
      if (!keep_lpr3_kontakt(wanted, r)) return {};
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

ParquetResult<std::vector<Lpr3DiagnosisRecord>> read_lpr3_diagnoses_parquet(const std::filesystem::path& path,
                                                                            bool diagnoser) {
  // The flag chooses the register name here and the resolver below. Both resolvers give the same
  // column type, so the check and the decoding are shared by the two layouts.
  const std::string_view reg = diagnoser ? kLpr3DiagnoserRegister : kLpr3DiagnoseRegister;
  return with_parquet(reg, path, [&](const ParquetRegisterFile& f) -> ParquetResult<std::vector<Lpr3DiagnosisRecord>> {
    const auto cols = diagnoser ? resolve_lpr3_diagnoser_columns(f.index) : resolve_lpr3_diagnose_columns(f.index);
    if (!cols) return std::unexpected(decoder_fatal_error(reg, cols.error().to_string()));
    const auto& d = *cols;
    auto check = check_column_types(reg, path, f,
                                    {{d.contact_id, FieldShape::Text}, {d.diagnosis_code, FieldShape::Text},
                                     {d.diagnosis_type, FieldShape::Text}, {d.diagnosis_type_text, FieldShape::Text},
                                     {d.diagnosis_code_type, FieldShape::Text},
                                     {d.later_invalidated, FieldShape::Text}});
    if (!check) return std::unexpected(check.error());
    UnorderedRecordSink<Lpr3DiagnosisRecord> sink;
    return decode_batches(reg, f, nullptr, sink, [&](const Columns& c, std::int64_t row, std::uint64_t ordinal) -> RowFailure {
      Lpr3DiagnosisRecord r;
      r.contact_id = text_or_empty(text_value(c, d.contact_id, row));
      r.diagnosis_code = text_or_empty(text_value(c, d.diagnosis_code, row));
      r.diagnosis_type = text_value(c, d.diagnosis_type, row);
      r.diagnosis_type_text = text_value(c, d.diagnosis_type_text, row);
      r.diagnosis_code_type = text_value(c, d.diagnosis_code_type, row);
      r.later_invalidated = text_value(c, d.later_invalidated, row);
      // The source comes from the resolved column map, not from a cell, so all records of one file
      // carry the same value.
      r.source_table = std::string(d.source_table);
      // No keep rule applies here: every row gives a record, also one with an empty contact id or
      // code, and later_invalidated is passed on for the caller to judge.
      return push(reg, sink, std::move(r), ordinal);
    });
  });
}

}  // namespace korvane::registers
