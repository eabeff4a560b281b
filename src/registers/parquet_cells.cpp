/*
 * Converts single cells of columnar arrays into the texts, integers, dates and date-times that
 * register records hold. Two families live here. Functions taking Columns and a position go
 * through cell_array and report a missing, null or unconvertible cell alike as absent. Functions
 * returning ParquetCellError take the array itself, and keep an empty cell apart from an
 * unsupported type or an out-of-range instant. The two families also differ in how they read
 * floats, texts and integer dates, so they are not interchangeable.
 */
#include "registers/parquet_cells.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "registers/conversions.h"
#include "registers/text.h"

namespace korvane::registers {
namespace {

using columnar::Array;
using columnar::TimeUnit;
using columnar::TypeId;

// The single gate for position-based reads: an absent column, a position past the batch, a missing
// array, a row out of range and a null cell all give nullptr. The returned pointer is borrowed
// from `columns`.
const Array* cell_array(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  if (!position || *position >= columns.size()) return nullptr;
  const Array* a = columns[*position].get();
  if (!a || row < 0 || row >= a->length() || a->is_null(row)) return nullptr;
  return a;
}

// Division rounding toward minus infinity, where C++ truncates toward zero. For -1 / 86400 the
// quotient is 0 with remainder -1; the signs differ, so the result is -1. Without this, the last
// second of 1969 would land on 1970-01-01. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t unit_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Milli: return 1000;
    case TimeUnit::Micro: return 1000000;
    case TimeUnit::Nano: return 1000000000;
  }
  return 1;
}

const char* unit_word(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "second";
    case TimeUnit::Milli: return "millis";
    case TimeUnit::Micro: return "micros";
    case TimeUnit::Nano: return "nanos";
  }
  return "second";
}

// Seconds since 1970 of a Date64 or timestamp cell.
std::int64_t instant_seconds(const Array& a, std::int64_t row) {
  const std::int64_t v = a.value<std::int64_t>(row);
  // Date64 counts milliseconds by definition, so the unit is fixed here; a timestamp carries its
  // unit in its type. Fractions of a second are floored away: -1 ms becomes second -1.
  if (a.type_id() == TypeId::Date64) return floor_div(v, 1000);
  return floor_div(v, unit_per_second(a.type().unit));
}

std::optional<DateTime> datetime_from_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, 86400);
  const auto date = date_from_epoch_days(days);
  if (!date) return std::nullopt;
  // Because the days were floored, the remainder lies in 0 to 86399 even before 1970: second -1
  // gives day -1 and -1 + 86400 = 86399, that is 23:59:59.
  return DateTime{*date, static_cast<std::int32_t>(seconds - days * 86400)};
}

// Values outside the 32-bit range become absent instead of wrapping.
std::optional<std::int32_t> narrow(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// Text of a numeric cell for the position-based readers. Booleans, date types and other
// non-numeric cells give nothing. The caller must have ruled out null cells, as cell_array does.
std::optional<std::string> integer_text(const Array& a, std::int64_t row) {
  switch (a.type_id()) {
    case TypeId::Int32: return std::to_string(a.value<std::int32_t>(row));
    case TypeId::Int64: return std::to_string(a.value<std::int64_t>(row));
    case TypeId::UInt32: return std::to_string(a.value<std::uint32_t>(row));
    case TypeId::UInt64: return std::to_string(a.value<std::uint64_t>(row));
    case TypeId::Float64:
    case TypeId::Float32: {
      const double v = a.type_id() == TypeId::Float64 ? a.value<double>(row) : static_cast<double>(a.value<float>(row));
      // Not a number (or an infinity) is a missing value, as in SAS7BDAT.
      if (!std::isfinite(v)) return std::nullopt;
      return key_text_from_float(v);
    }
    default: return std::nullopt;
  }
}

}  // namespace

namespace arrow_ipc_reader {

// Text is copied untrimmed, so an empty or blank cell is still a present value.
std::optional<std::string> string_cell(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a || !columnar::is_text(a->type_id())) return std::nullopt;
  return std::string(a->string_value(row));
}

// A Date32 cell yields its raw day count since 1970. Wider integers are not narrowed here, they
// are absent; int32_value is the reader that accepts them.
std::optional<std::int32_t> int32_cell(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a || (a->type_id() != TypeId::Int32 && a->type_id() != TypeId::Date32)) return std::nullopt;
  return a->value<std::int32_t>(row);
}

// An array has one type, so at most one of the two reads can succeed; a null integer cell falls
// through to the end.
std::optional<std::int32_t> int32_or_text_cell(const Columns& columns, std::optional<std::size_t> position,
                                               std::int64_t row) {
  if (auto v = int32_cell(columns, position, row)) return v;
  if (auto t = string_cell(columns, position, row)) return parse_strict_i32(*t);
  return std::nullopt;
}

}  // namespace arrow_ipc_reader

namespace sas_value_utils {

// A plain Int32 is taken as days since 1970, just like Date32. arrow_timestamp_cell instead hands
// integers to arrow_integer_date.
std::optional<Date> date_cell(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  if (auto n = arrow_ipc_reader::int32_cell(columns, position, row)) return date_from_epoch_days(*n);
  if (auto t = arrow_ipc_reader::string_cell(columns, position, row)) return parse_yyyymmdd(*t);
  return std::nullopt;
}

}  // namespace sas_value_utils

std::string ParquetCellError::to_string() const {
  switch (kind) {
    case Kind::InvalidDate64: return "invalid parquet date64 value";
    case Kind::InvalidTimestamp: return fmt::format("invalid parquet timestamp({}) value", unit_word(type.unit));
    // Leaves the switch so that the shared message at the end, which names the column type, is
    // used.
    case Kind::UnsupportedType: break;
  }
  return fmt::format("unsupported parquet column type for string conversion: {}", type.name());
}

// The result has two levels: an error, or an optional date that is empty for a null cell. An
// instant outside the calendar's range is an error for Date64 and Timestamp, but an empty date for
// Date32. The error carries the type and row so the caller can report the place.
std::expected<std::optional<Date>, ParquetCellError> arrow_timestamp_cell(const Array& a, std::int64_t row) {
  if (a.is_null(row)) return std::optional<Date>();
  switch (a.type_id()) {
    case TypeId::Date32: return date_from_epoch_days(a.value<std::int32_t>(row));
    case TypeId::Date64: {
      // Goes from milliseconds to seconds to days, flooring at both steps, so -1 ms ends on day
      // -1, 1969-12-31.
      const auto d = date_from_epoch_days(floor_div(instant_seconds(a, row), 86400));
      if (!d) return std::unexpected(ParquetCellError{ParquetCellError::Kind::InvalidDate64, a.type(), row});
      return d;
    }
    case TypeId::Timestamp: {
      const auto d = date_from_epoch_days(floor_div(instant_seconds(a, row), 86400));
      if (!d) return std::unexpected(ParquetCellError{ParquetCellError::Kind::InvalidTimestamp, a.type(), row});
      return d;
    }
    case TypeId::Int32: return arrow_integer_date(a.value<std::int32_t>(row));
    case TypeId::Int64: return arrow_integer_date(a.value<std::int64_t>(row));
    case TypeId::UInt32: return arrow_integer_date(a.value<std::uint32_t>(row));
    case TypeId::UInt64: {
      const std::uint64_t v = a.value<std::uint64_t>(row);
      // From 2^63 on, the value does not fit a signed 64-bit integer and the cast below would turn
      // it negative.
      if (v >= (std::uint64_t{1} << 63)) return std::optional<Date>();
      return arrow_integer_date(static_cast<std::int64_t>(v));
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Boolean: {
      // cell_to_string calls back into this function for date types, but none of the types in this
      // case is one, so the two cannot recurse endlessly.
      auto text = parquet_row_utils::cell_to_string(a, row);
      KORVANE_RETURN_IF_ERROR(text);
      if (!*text) return std::optional<Date>();
      return parse_date_text(**text);
    }
    default:
      return std::unexpected(ParquetCellError{ParquetCellError::Kind::UnsupportedType, a.type(), row});
  }
}

namespace parquet_row_utils {

// Texts are trimmed and a blank one counts as absent. Floats are written by shortest_decimal,
// while text_value uses key_text_from_float, so the same cell need not read alike through both.
std::expected<std::optional<std::string>, ParquetCellError> cell_to_string(const Array& a, std::int64_t row) {
  if (a.is_null(row)) return std::optional<std::string>();
  switch (a.type_id()) {
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      const std::string_view t = trim_ws(a.string_value(row));
      if (t.empty()) return std::optional<std::string>();
      return std::optional<std::string>(std::string(t));
    }
    case TypeId::Int32: return std::optional<std::string>(std::to_string(a.value<std::int32_t>(row)));
    case TypeId::Int64: return std::optional<std::string>(std::to_string(a.value<std::int64_t>(row)));
    case TypeId::UInt32: return std::optional<std::string>(std::to_string(a.value<std::uint32_t>(row)));
    case TypeId::UInt64: return std::optional<std::string>(std::to_string(a.value<std::uint64_t>(row)));
    case TypeId::Float32: return std::optional<std::string>(shortest_decimal(a.value<float>(row)));
    case TypeId::Float64: return std::optional<std::string>(shortest_decimal(a.value<double>(row)));
    case TypeId::Boolean: return std::optional<std::string>(a.bool_value(row) ? "true" : "false");
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Timestamp: {
      auto d = arrow_timestamp_cell(a, row);
      KORVANE_RETURN_IF_ERROR(d);
      // An out-of-range Date32 arrives here as an empty date, since arrow_timestamp_cell reports
      // no error for it; null cells have already returned above.
      if (!*d) {
        return std::unexpected(ParquetCellError{ParquetCellError::Kind::UnsupportedType, a.type(), row});
      }
      return std::optional<std::string>(format_date(**d));
    }
    default:
      return std::unexpected(ParquetCellError{ParquetCellError::Kind::UnsupportedType, a.type(), row});
  }
}

std::expected<std::optional<std::int32_t>, ParquetCellError> cell_to_i32(const Array& a, std::int64_t row) {
  if (a.is_null(row)) return std::optional<std::int32_t>();
  // std::round takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. The range is tested
  // after rounding, so 2147483647.4 is accepted and 2147483647.5 is not. The tests must precede
  // the cast, which is undefined for values that do not fit.
  auto rounded = [](double v) -> std::optional<std::int32_t> {
    if (!std::isfinite(v)) return std::nullopt;
    const double r = std::round(v);
    if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
    return static_cast<std::int32_t>(r);
  };
  switch (a.type_id()) {
    case TypeId::Int32: return std::optional<std::int32_t>(a.value<std::int32_t>(row));
    case TypeId::Int64: return narrow(a.value<std::int64_t>(row));
    case TypeId::UInt32: return narrow(a.value<std::uint32_t>(row));
    case TypeId::UInt64: {
      const std::uint64_t v = a.value<std::uint64_t>(row);
      // Checked before the cast: 2^64 - 1 would become -1 as a signed value, and narrow would
      // accept that.
      if (v >= (std::uint64_t{1} << 31)) return std::optional<std::int32_t>();
      return narrow(static_cast<std::int64_t>(v));
    }
    case TypeId::Float32: return rounded(static_cast<double>(a.value<float>(row)));
    case TypeId::Float64: return rounded(a.value<double>(row));
    case TypeId::Boolean: return std::optional<std::int32_t>(a.bool_value(row) ? 1 : 0);
    default: {
      // Reached by texts, dates and unsupported types. A date is parsed from its formatted text,
      // not read as a day count as in int32_value, and an unsupported type returns the error of
      // cell_to_string.
      auto text = cell_to_string(a, row);
      KORVANE_RETURN_IF_ERROR(text);
      if (!*text) return std::optional<std::int32_t>();
      return parse_lenient_i32(**text);
    }
  }
}

}  // namespace parquet_row_utils

// Judges a column by its type alone, before looking at cells. The accepted sets match the cases
// handled by text_value, identifier_value, int32_value, date_value and datetime_value, so a type
// added to or removed from one of those must change here too. True does not promise a value in
// each row: a cell can still be null, out of range or unparsable.
bool column_converts(const columnar::DataType& type, FieldShape shape) {
  const TypeId id = type.id;
  const bool text = columnar::is_text(id);
  const bool integer = id == TypeId::Int32 || id == TypeId::Int64 || id == TypeId::UInt32 || id == TypeId::UInt64;
  const bool floating = id == TypeId::Float32 || id == TypeId::Float64;
  switch (shape) {
    case FieldShape::Text:
    case FieldShape::Identifier: return text || integer || floating;
    case FieldShape::Int32:
    case FieldShape::Int32OrText: return integer || floating || text || id == TypeId::Date32;
    case FieldShape::Date:
      // Int32 is the one integer type accepted, because date_value reads it as a day count and has
      // no case for the others.
      return text || id == TypeId::Int32 || id == TypeId::Date32 || id == TypeId::Date64 || id == TypeId::Timestamp;
    case FieldShape::DateTime:
      return text || id == TypeId::Date32 || id == TypeId::Date64 || id == TypeId::Timestamp;
  }
  return false;
}

std::string_view field_shape_name(FieldShape shape) {
  switch (shape) {
    case FieldShape::Text: return "text";
    case FieldShape::Identifier: return "an identifier text";
    case FieldShape::Int32: return "a 32-bit integer";
    case FieldShape::Int32OrText: return "a 32-bit integer";
    case FieldShape::Date: return "a date";
    case FieldShape::DateTime: return "a date-time";
  }
  return "text";
}

// Text comes back exactly as stored, blanks included; use identifier_value where blank should mean
// absent.
std::optional<std::string> text_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) return std::nullopt;
  if (columnar::is_text(a->type_id())) return std::string(a->string_value(row));
  return integer_text(*a, row);
}

namespace {
void assign_view(std::optional<std::string>& out, std::string_view text) {
  // Assigning into an existing string can reuse its allocation when one record is filled row after
  // row.
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
}
}  // namespace

// Same result as text_value, written into an existing field. The field is set or reset on each
// call, so a reused record cannot keep the previous row's value.
void assign_text_value(std::optional<std::string>& out, const Columns& columns, std::optional<std::size_t> position,
                       std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) {
    out.reset();
  } else if (columnar::is_text(a->type_id())) {
    assign_view(out, a->string_value(row));
  } else {
    out = integer_text(*a, row);
  }
}

void assign_identifier_value(std::optional<std::string>& out, const Columns& columns,
                             std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  // Only text cells take the allocation-saving path. Missing and numeric cells fall to
  // identifier_value, which looks the cell up again and gives the same answer as it would for a
  // new field.
  if (a && columnar::is_text(a->type_id())) {
    const std::string_view trimmed = trim_ws(a->string_value(row));
    if (trimmed.empty()) {
      out.reset();
    } else {
      assign_view(out, trimmed);
    }
    return;
  }
  out = identifier_value(columns, position, row);
}

// Reads text without copying, with three outcomes: an empty view for a missing cell, a view into
// the column's memory for text, and nullopt for a non-text column, which has no text to borrow and
// needs a converting reader such as text_value. A missing cell and an empty text look the same.
// The view is valid only while the array lives.
std::optional<std::string_view> borrowed_text(const Columns& columns, std::optional<std::size_t> position,
                                              std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) return std::string_view();
  if (columnar::is_text(a->type_id())) return a->string_value(row);
  return std::nullopt;
}

std::optional<std::string> identifier_value(const Columns& columns, std::optional<std::size_t> position,
                                            std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) return std::nullopt;
  if (columnar::is_text(a->type_id())) {
    // Trimmed in place: one text made per cell.
    const std::string_view trimmed = trim_ws(a->string_value(row));
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  auto t = integer_text(*a, row);
  if (!t) return std::nullopt;
  const std::string_view trimmed = trim_ws(*t);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the local `t`, so it must be copied out before returning.
  return std::string(trimmed);
}

// Unlike cell_to_i32, this parses text with parse_strict_i32, leaves floats to float_to_i32, has
// no case for booleans and reads Date32 as its day count. Whatever does not convert is absent, not
// an error.
std::optional<std::int32_t> int32_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) return std::nullopt;
  switch (a->type_id()) {
    case TypeId::Int32:
    case TypeId::Date32: return a->value<std::int32_t>(row);
    case TypeId::Int64: return narrow(a->value<std::int64_t>(row));
    case TypeId::UInt32: return narrow(a->value<std::uint32_t>(row));
    case TypeId::UInt64: {
      const std::uint64_t v = a->value<std::uint64_t>(row);
      // As in cell_to_i32, the bound is tested while the value is still unsigned, so a huge one
      // cannot turn into a small negative number.
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) ? std::nullopt
                                                                                      : narrow(static_cast<std::int64_t>(v));
    }
    case TypeId::Float32: return float_to_i32(static_cast<double>(a->value<float>(row)));
    case TypeId::Float64: return float_to_i32(a->value<double>(row));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return parse_strict_i32(a->string_value(row));
    default: return std::nullopt;
  }
}

// An instant outside the calendar's range is absent here, where arrow_timestamp_cell returns an
// error.
std::optional<Date> date_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) return std::nullopt;
  switch (a->type_id()) {
    case TypeId::Int32:
    case TypeId::Date32: return date_from_epoch_days(a->value<std::int32_t>(row));
    case TypeId::Date64:
    case TypeId::Timestamp: return date_from_epoch_days(floor_div(instant_seconds(*a, row), 86400));
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return parse_yyyymmdd(a->string_value(row));
    default: return std::nullopt;
  }
}

// Sources without a time of day, Date32 and date-only texts, give midnight. Integer columns are
// absent here although date_value accepts Int32, since a day count holds no time.
std::optional<DateTime> datetime_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row) {
  const Array* a = cell_array(columns, position, row);
  if (!a) return std::nullopt;
  switch (a->type_id()) {
    case TypeId::Date32: {
      const auto d = date_from_epoch_days(a->value<std::int32_t>(row));
      if (!d) return std::nullopt;
      return DateTime{*d, 0};
    }
    case TypeId::Date64:
    case TypeId::Timestamp: return datetime_from_seconds(instant_seconds(*a, row));
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      const std::string_view t = a->string_value(row);
      // The full date-time form is tried first so that a time in the text is not lost; the
      // date-only parse is the fallback.
      if (auto dt = parse_datetime_text(t)) return dt;
      if (auto d = parse_yyyymmdd(t)) return DateTime{*d, 0};
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

}  // namespace korvane::registers
