/*
 * Converts person records to cohort base batches, writes those to a Parquet file and reads them
 * back. optional_columns() is the common plan: the schema, the builder counts, the order of
 * finished arrays and the full reader all follow it, while rows are appended through a member list
 * that must have the same order. Rows go from CohortBaseBatchWriter to its batcher, then to the
 * column builders, and return as a batch once enough have gathered. A writer has to end with
 * finish(), which writes the remaining rows and closes the file.
 */
#include "cohort/cohort_base.h"

#include <fmt/format.h>

#include <array>
#include <tuple>
#include <type_traits>
#include <variant>

#include "artifacts/artifact_catalog.h"
#include "artifacts/artifact_reader.h"
#include "columnar/parquet_reader.h"
#include "config/parquet_tunables.h"
#include "registers/parquet_cells.h"

namespace korvane::cohort {
namespace {

using registers::BefRecord;
using registers::Date;
using TextMember = std::optional<std::string> BefRecord::*;
using IntMember = std::optional<std::int32_t> BefRecord::*;
using DateMember = std::optional<Date> BefRecord::*;

// The 27 optional columns after person_id and reference_date; their kind
// decides the Arrow type.
struct OptionalColumn {
  std::string_view name;
  // The kind of pointer held selects the Arrow type and the builder group, and the pointer itself
  // tells the reader which field of a row to fill.
  std::variant<TextMember, IntMember, DateMember> member;
};

// The order here is the column order of the file and has to match kOptionalMembers. If two columns
// of one type, say mother_id and father_id, were swapped in just one of the lists, their values
// would land under each other's names without any error.
const std::array<OptionalColumn, 27>& optional_columns() {
  static const std::array<OptionalColumn, 27> columns = {{
      {"sex", &BefRecord::sex},
      {"age", &BefRecord::age},
      {"birth_date", &BefRecord::birth_date},
      {"civil_status", &BefRecord::civil_status},
      {"municipality", &BefRecord::municipality},
      {"region", &BefRecord::region},
      {"household_size", &BefRecord::household_size},
      {"household_children", &BefRecord::household_children},
      {"family_size", &BefRecord::family_size},
      {"family_children", &BefRecord::family_children},
      {"household_type", &BefRecord::household_type},
      {"family_type", &BefRecord::family_type},
      {"family_id", &BefRecord::family_id},
      {"fm_mark", &BefRecord::fm_mark},
      {"spouse_id", &BefRecord::spouse_id},
      {"cohabiting_partner_id", &BefRecord::cohabiting_partner_id},
      {"mother_id", &BefRecord::mother_id},
      {"father_id", &BefRecord::father_id},
      {"origin_country", &BefRecord::origin_country},
      {"ie_type", &BefRecord::ie_type},
      {"citizenship", &BefRecord::citizenship},
      {"residence_from", &BefRecord::residence_from},
      {"civil_status_from", &BefRecord::civil_status_from},
      {"family_position", &BefRecord::family_position},
      {"cpr_check", &BefRecord::cpr_check},
      {"cpr_type", &BefRecord::cpr_type},
      {"version", &BefRecord::version},
  }};
  return columns;
}

// The members of optional_columns() in the same order, for the row appends.
constexpr auto kOptionalMembers = registers::kBefOptionalMembers;
// This catches a column added to one list alone. It does not check the order.
static_assert(std::tuple_size_v<decltype(kOptionalMembers)> == 27);

columnar::DataType column_type(const OptionalColumn& c) {
  if (std::holds_alternative<TextMember>(c.member)) return columnar::DataType::utf8();
  if (std::holds_alternative<IntMember>(c.member)) return columnar::DataType::int32();
  return columnar::DataType::date32();
}

// Arrow's date32 holds days since 1970-01-01, negative for earlier dates.
std::int32_t date32_of(const Date& d) { return static_cast<std::int32_t>(registers::epoch_days(d)); }

}  // namespace

// The two leading columns may not be null; the 27 others may. CohortBaseColumnBuilders::finish()
// must deliver its arrays in exactly this order.
columnar::SchemaPtr cohort_base_schema() {
  std::vector<columnar::Field> fields;
  fields.push_back({"person_id", columnar::DataType::utf8(), false, {}});
  fields.push_back({"reference_date", columnar::DataType::date32(), false, {}});
  for (const auto& c : optional_columns()) fields.push_back({std::string(c.name), column_type(c), true, {}});
  return columnar::make_schema(std::move(fields));
}

// ---- Builders --------------------------------------------------------------------------

CohortBaseColumnBuilders CohortBaseColumnBuilders::with_capacity(std::int64_t rows) {
  CohortBaseColumnBuilders b;
  b.capacity_ = rows;
  // Builders are grouped by type, not by column position. Text slot 0 is person_id and date slot 0
  // is reference_date, so those counts start at 1; neither fixed column is an integer.
  std::size_t texts = 1, ints = 0, dates = 1;
  for (const auto& c : optional_columns()) {
    if (std::holds_alternative<TextMember>(c.member)) ++texts;
    else if (std::holds_alternative<IntMember>(c.member)) ++ints;
    else ++dates;
  }
  b.text_.resize(texts);
  b.text_bytes_.assign(texts, 0);
  b.int_.resize(ints);
  b.date_.resize(dates);
  return b;
}

void CohortBaseColumnBuilders::reserve_batch() {
  // Text bytes take the room the last batch used: many text columns hold
  // few or none.
  const std::int64_t rows = capacity_ > 0 ? capacity_ : last_rows_;
  // Before the first batch is finished the text sizes are 0, so the text columns then have to grow
  // as they fill. Without a set capacity the row count comes from the last batch too.
  for (std::size_t k = 0; k < text_.size(); ++k) text_[k].reserve(rows, text_bytes_[k]);
  for (auto& i : int_) i.reserve(rows);
  for (auto& d : date_) d.reserve(rows);
}

// Converts the row's own date. A caller with one date for many rows can use the other overload and
// convert it just once.
void CohortBaseColumnBuilders::append(const CohortBaseRow& row) { append(row, date32_of(row.reference_date)); }

void CohortBaseColumnBuilders::append(const registers::BefRecord& row, std::int32_t reference_day) {
  // A batch takes its room when its first row comes, so a builder that is
  // never used again holds none.
  if (rows_ == 0) reserve_batch();
  text_[0].append(row.person_id);
  date_[0].append(reference_day);
  // These are the next free slots within the text, integer and date groups. Going through sex, age
  // and birth_date fills int_[0], int_[1] and date_[1].
  std::size_t t = 1, i = 0, d = 1;
  const auto put = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    // A missing value is appended as a null, not left out, because all columns must keep the same
    // length. The slot moves on in either case.
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      v ? text_[t].append(*v) : text_[t].append_null();
      ++t;
    } else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
      v ? int_[i].append(*v) : int_[i].append_null();
      ++i;
    } else {
      // A member of a new type stops the build here instead of ending up in the date builders.
      static_assert(std::is_same_v<T, std::optional<Date>>);
      v ? date_[d].append(date32_of(*v)) : date_[d].append_null();
      ++d;
    }
  };
  // The comma fold runs strictly from left to right, which the slot counters in `put` depend on.
  std::apply([&](auto... member) { (put(row.*member), ...); }, kOptionalMembers);
  ++rows_;
}

// Collects the arrays from the type groups back into schema order, using the same counting as
// append(): slot 0 for the fixed columns, then one step in the matching group per optional column.
Result<columnar::RecordBatch> CohortBaseColumnBuilders::finish(const columnar::SchemaPtr& schema) {
  std::vector<columnar::ArrayPtr> arrays;
  arrays.reserve(29);
  std::size_t t = 1, i = 0, d = 1;
  // Notes how many text bytes this batch used, which reserve_batch() takes as the room for the
  // next one.
  const auto text_finish = [&](std::size_t k) {
    auto a = text_[k].finish();
    const auto& data = a->data_buffer();
    text_bytes_[k] = data ? static_cast<std::int64_t>(data->size()) : 0;
    return a;
  };
  // An exception thrown while the arrays are being built is turned into an error result, so
  // callers have one way of failure to handle.
  try {
    arrays.push_back(text_finish(0));
    arrays.push_back(date_[0].finish());
    for (const auto& c : optional_columns()) {
      if (std::holds_alternative<TextMember>(c.member)) arrays.push_back(text_finish(t++));
      else if (std::holds_alternative<IntMember>(c.member)) arrays.push_back(int_[i++].finish());
      else arrays.push_back(date_[d++].finish());
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("cohort base batch could not be built: {}", e.what()));
  }
  // The count is cleared before the batch is put together, so the next append() reserves room
  // again even if make() fails.
  last_rows_ = rows_;
  rows_ = 0;
  auto batch = columnar::RecordBatch::make(schema, std::move(arrays));
  if (!batch) return fail(batch.error().context("cohort base batch could not be built"));
  return std::move(*batch);
}

// A batch size of 0 is raised to 1, since the builders read a capacity of 0 as "not set".
// builders_ is initialised from batch_rows_, so batch_rows_ must stay declared before it in the
// class.
CohortBaseBatcher::CohortBaseBatcher(columnar::SchemaPtr schema, std::uint64_t batch_rows)
    : schema_(std::move(schema)),
      batch_rows_(batch_rows == 0 ? 1 : batch_rows),
      builders_(CohortBaseColumnBuilders::with_capacity(static_cast<std::int64_t>(batch_rows_))) {}

// Hands out a batch with the row that fills it: at a size of 3 the first two calls return nothing
// and the third returns three rows. Rows of an unfinished batch stay inside until flush().
Result<std::optional<columnar::RecordBatch>> CohortBaseBatcher::append(const CohortBaseRow& row) {
  builders_.append(row);
  if (static_cast<std::uint64_t>(builders_.rows()) < batch_rows_) return std::optional<columnar::RecordBatch>();
  return flush();
}

// With no rows waiting there is no batch, so callers do not receive an empty one.
Result<std::optional<columnar::RecordBatch>> CohortBaseBatcher::flush() {
  if (builders_.rows() == 0) return std::optional<columnar::RecordBatch>();
  KORVANE_ASSIGN_OR_RETURN(auto batch, builders_.finish(schema_));
  return std::optional<columnar::RecordBatch>(std::move(batch));
}

// ---- Writer ------------------------------------------------------------------------------

CohortBaseBatchWriter::CohortBaseBatchWriter(artifacts::ReportParquetWriter writer, columnar::SchemaPtr schema,
                                             std::filesystem::path path, std::uint64_t batch_rows)
    : writer_(std::move(writer)), schema_(schema), path_(std::move(path)), batcher_(std::move(schema), batch_rows) {}

// The file and the batcher get the same schema, so batches built from single rows match the file's
// columns.
Result<CohortBaseBatchWriter> CohortBaseBatchWriter::create(const std::filesystem::path& path,
                                                            std::uint64_t batch_rows) {
  auto schema = cohort_base_schema();
  auto writer = artifacts::create_parquet_artifact_writer(path, schema);
  if (!writer) return fail(writer.error().context(fmt::format("failed to create {}", path.string())));
  return CohortBaseBatchWriter(std::move(*writer), std::move(schema), path, batch_rows);
}

// Rows still waiting in the batcher are written first, which keeps the file in the order of the
// calls when single rows and whole batches are mixed. When append_row() passes on a full batch,
// the batcher is already empty and this flush does nothing.
Status CohortBaseBatchWriter::write_batch(const columnar::RecordBatch& batch) {
  KORVANE_RETURN_IF_ERROR(flush());
  if (!writer_) return fail("writer already closed");
  if (batch.num_rows() == 0) return {};
  auto written = artifacts::write_artifact_batch(*writer_, batch);
  if (!written) return fail(written.error().context(fmt::format("failed to write {}", path_.string())));
  // Counted after the write has succeeded, so rows of a failed write are not in the total.
  total_ = add_saturating(total_, static_cast<std::uint64_t>(batch.num_rows()));
  return {};
}

Status CohortBaseBatchWriter::append_row(const CohortBaseRow& row) {
  KORVANE_ASSIGN_OR_RETURN(auto full, batcher_.append(row));
  if (!full) return {};
  return write_batch(*full);
}

// The rows leave the batcher before they are written, so calling again after a failed write does
// not retry them. With nothing waiting this succeeds even on a closed writer.
Status CohortBaseBatchWriter::flush() {
  KORVANE_ASSIGN_OR_RETURN(auto rest, batcher_.flush());
  if (!rest) return {};
  if (!writer_) return fail("writer already closed");
  auto written = artifacts::write_artifact_batch(*writer_, *rest);
  if (!written) return fail(written.error().context(fmt::format("failed to write {}", path_.string())));
  total_ = add_saturating(total_, static_cast<std::uint64_t>(rest->num_rows()));
  return {};
}

Result<std::uint64_t> CohortBaseBatchWriter::finish() {
  KORVANE_RETURN_IF_ERROR(flush());
  if (!writer_) return fail("writer already closed");
  auto closed = artifacts::close_artifact_writer(*writer_);
  // The writer is dropped before the result of closing is looked at, so a second finish() reports
  // "already closed" whether or not the first one worked.
  writer_.reset();
  if (!closed) return fail(closed.error().context(fmt::format("failed to complete {}", path_.string())));
  return total_;
}

// ---- Reader -------------------------------------------------------------------------------

namespace cohort_base_io {

// The place given by the artifact layout wins over a file lying directly in the directory. An
// error while looking counts as not found, since the error_code overload does not throw.
std::optional<std::filesystem::path> cohort_base_path(const std::filesystem::path& output_dir) {
  std::error_code ec;
  const auto in_layout = artifacts::artifact_path(output_dir, kCohortBaseFile);
  if (std::filesystem::exists(in_layout, ec)) return in_layout;
  const auto direct = output_dir / kCohortBaseFile;
  if (std::filesystem::exists(direct, ec)) return direct;
  return std::nullopt;
}

// A missing file, a failed read and unfit key columns all give an empty result, which the caller
// cannot tell apart. Rows already gathered are dropped if the read does not succeed as a whole.
std::optional<std::vector<CohortBaseRow>> read_cohort_base(const std::filesystem::path& output_dir) {
  const auto path = cohort_base_path(output_dir);
  if (!path) return std::nullopt;
  std::vector<CohortBaseRow> rows;
  const bool ok = artifacts::read_artifact_batches(*path, {}, [&](const columnar::RecordBatch& batch) {
    const auto& schema = *batch.schema();
    const auto person = schema.field_index("person_id");
    const auto reference = schema.field_index("reference_date");
    if (!person || !reference) return false;
    if (schema.field(*person).type.id != columnar::TypeId::Utf8) return false;
    const auto ref_type = schema.field(*reference).type.id;
    // Plain int32 is accepted next to date32 because both store the day count in 32 bits and are
    // read below in the same way.
    if (ref_type != columnar::TypeId::Date32 && ref_type != columnar::TypeId::Int32) return false;
    const auto& cols = batch.columns();
    std::vector<std::optional<std::size_t>> positions;
    // Columns are found by name, once per batch, so their order in the file does not matter. An
    // absent column leaves an unset position, which is passed on to the cell helpers.
    for (const auto& c : optional_columns()) positions.push_back(schema.field_index(c.name));
    for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
      // A row without a person or a reference date is left out silently, so the result can be
      // shorter than the file.
      if (cols[*person]->is_null(r) || cols[*reference]->is_null(r)) continue;
      const auto ref = registers::date_from_epoch_days(cols[*reference]->value<std::int32_t>(r));
      if (!ref) continue;  // a day count outside the calendar: the row is skipped
      CohortBaseRow row;
      row.person_id = std::string(cols[*person]->string_value(r));
      row.reference_date = *ref;
      // Steps through `positions` in line with optional_columns(), since both were filled in that
      // order.
      std::size_t k = 0;
      for (const auto& c : optional_columns()) {
        const auto pos = positions[k++];
        if (const auto* m = std::get_if<TextMember>(&c.member)) {
          row.*(*m) = registers::arrow_ipc_reader::string_cell(cols, pos, r);
        } else if (const auto* m = std::get_if<IntMember>(&c.member)) {
          row.*(*m) = registers::arrow_ipc_reader::int32_cell(cols, pos, r);
        } else {
          row.*std::get<DateMember>(c.member) = registers::sas_value_utils::date_cell(cols, pos, r);
        }
      }
      rows.push_back(std::move(row));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return rows;
}

// Tells three cases apart, unlike read_cohort_base(): no file gives an empty optional, a file that
// cannot be used gives an error with its path, and otherwise the columns are returned.
Result<std::optional<CohortPersonColumns>> read_cohort_person_columns(const std::filesystem::path& output_dir,
                                                                      bool with_dates) {
  const auto path = cohort_base_path(output_dir);
  if (!path) return std::optional<CohortPersonColumns>();
  const auto unreadable = [&](const std::string& why) {
    return fail(fmt::format("failed to read cohort base {}: {}", path->string(), why));
  };
  auto file = columnar::ParquetFile::open(*path);
  if (!file) return unreadable(file.error().to_string());
  const auto person_column = (*file)->column_index("person_id");
  if (!person_column) return unreadable("no person_id column");
  const auto& person_info = (*file)->columns()[*person_column];
  if (person_info.unsupported || person_info.type.id != columnar::TypeId::Utf8) {
    return unreadable(fmt::format("person_id column is {}, not utf8",
                                  person_info.unsupported ? *person_info.unsupported : person_info.type.name()));
  }
  std::vector<std::size_t> columns{*person_column};
  // A date column that is absent or of another type is just not requested, whereas a bad person_id
  // column ends the read with an error.
  const auto usable_date = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto c = (*file)->column_index(name);
    if (!c) return std::nullopt;
    const auto& info = (*file)->columns()[*c];
    if (info.unsupported || (info.type.id != columnar::TypeId::Date32 && info.type.id != columnar::TypeId::Int32)) {
      return std::nullopt;
    }
    return c;
  };
  CohortPersonColumns out;
  // The dates are requested after person_id, birth date first. `births` and `references` record
  // which of them were usable, so check these before looking for a date column in the batches.
  if (with_dates) {
    if (const auto birth = usable_date("birth_date")) {
      columns.push_back(*birth);
      out.births = true;
    }
    if (const auto reference = usable_date("reference_date")) {
      columns.push_back(*reference);
      out.references = true;
    }
  }
  // Every row group at once: the three columns of a cohort base take a few
  // bytes per row, and the row groups decode side by side on the pool.
  auto batches = (*file)->read_row_groups(0, (*file)->num_row_groups(), columns);
  if (!batches) return unreadable(batches.error().to_string());
  out.batches = std::move(*batches);
  return std::optional<CohortPersonColumns>(std::move(out));
}

}  // namespace cohort_base_io
}  // namespace korvane::cohort
