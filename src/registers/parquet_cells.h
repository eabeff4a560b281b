// Cell readers over Arrow record batches (the Parquet register files and the
// prepared tables of the later steps), and the conversions of mapped columns
// whose type differs from the field's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array.h"
#include "columnar/record_batch.h"
#include "registers/calendar.h"

namespace korvane::registers {

using Columns = std::vector<columnar::ArrayPtr>;

namespace arrow_ipc_reader {
// The stored text of a Utf8/LargeUtf8 cell, unchanged (an empty text stays
// present); none for a null, an absent position or any other type.
std::optional<std::string> string_cell(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);
// The stored value of an Int32 or Date32 cell.
std::optional<std::int32_t> int32_cell(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);
// As int32_cell; else the text trimmed and read as a decimal 32-bit integer.
std::optional<std::int32_t> int32_or_text_cell(const Columns& columns, std::optional<std::size_t> position,
                                               std::int64_t row);
}  // namespace arrow_ipc_reader

namespace sas_value_utils {
// Int32/Date32: days since 1970; Utf8: YYYYMMDD from the text's digits.
std::optional<Date> date_cell(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);
}  // namespace sas_value_utils

// Why a cell could not be read: a column type the conversion does not take,
// or a date64/timestamp value outside the calendar. Keeps the column's type
// and the row; to_string() is the reported text.
struct ParquetCellError {
  enum class Kind : std::uint8_t { UnsupportedType, InvalidDate64, InvalidTimestamp };
  Kind kind = Kind::UnsupportedType;
  columnar::DataType type;
  std::int64_t row = 0;

  // "unsupported parquet column type for string conversion: {type}",
  // "invalid parquet date64 value", "invalid parquet timestamp({unit}) value".
  std::string to_string() const;
};

namespace parquet_row_utils {
// Any supported cell as text: texts trimmed (empty gives none), numbers in
// decimal, booleans "true"/"false", dates "%Y-%m-%d"; the error is
// "unsupported parquet column type for string conversion: {type}" or an
// out-of-range timestamp.
std::expected<std::optional<std::string>, ParquetCellError> cell_to_string(const columnar::Array& column, std::int64_t row);
// Any supported cell as a 32-bit integer: integers when they fit, floats
// rounded half away from zero, booleans 0/1, other cells through
// cell_to_string read leniently.
std::expected<std::optional<std::int32_t>, ParquetCellError> cell_to_i32(const columnar::Array& column, std::int64_t row);
}  // namespace parquet_row_utils

// The temporal branch of cell_to_string.
std::expected<std::optional<Date>, ParquetCellError> arrow_timestamp_cell(const columnar::Array& column, std::int64_t row);

// ---- Mapped-column conversions ----------------------------------------------------
// What a register field needs of its column.
enum class FieldShape : std::uint8_t {
  Text,        // texts; number columns as decimal text (a number stored as SAS stores it)
  Identifier,  // person identifiers: texts trimmed; number columns as decimal text
  Int32,       // Int32/Date32, Int64/UInt32/UInt64 within range, floats by the SAS float rule,
               // texts that are decimal integers (each one checked: check_whole_numbers)
  Int32OrText, // as Int32, but a text that is not a decimal integer reads as none
  Date,        // Date32, Date64, timestamps, Int32 days, texts by their digits
  DateTime,    // texts by parse_datetime_text, Date32/Date64/timestamps
};

// Whether a column of `type` can feed a field of `shape` without loss.
bool column_converts(const columnar::DataType& type, FieldShape shape);
std::string_view field_shape_name(FieldShape shape);

// Converting readers, for columns that passed column_converts.
std::optional<std::string> text_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);
// The text of a text column's cell as `text_value` reads it (a null or
// missing cell empty), borrowed from the batch; none for a column of another
// type, whose cells `text_value` converts.
std::optional<std::string_view> borrowed_text(const Columns& columns, std::optional<std::size_t> position,
                                              std::int64_t row);
std::optional<std::string> identifier_value(const Columns& columns, std::optional<std::size_t> position,
                                            std::int64_t row);
// A 32-bit integer field's cell: integers within range, floats by the SAS
// float rule, texts that are decimal integers (a trimmed text; else none).
std::optional<std::int32_t> int32_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);
// `out = text_value(...)` and `out = identifier_value(...)`, the text copied
// into the room `out` already has (a record reused row after row).
void assign_text_value(std::optional<std::string>& out, const Columns& columns, std::optional<std::size_t> position,
                       std::int64_t row);
void assign_identifier_value(std::optional<std::string>& out, const Columns& columns,
                             std::optional<std::size_t> position, std::int64_t row);
std::optional<Date> date_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);

// The cells of one column of a batch as int32_value reads them (texts as
// decimal integers), with the column's type looked at once: a 32-bit integer or date
// column is read straight from its values, any other through int32_value.
class Int32Cells {
 public:
  // A column the batch does not have.
  Int32Cells() = default;
  Int32Cells(const Columns& columns, std::optional<std::size_t> position) : columns_(&columns), position_(position) {
    if (!position || *position >= columns.size() || !columns[*position]) return;
    absent_ = false;
    const auto& a = *columns[*position];
    if (a.type_id() != columnar::TypeId::Int32 && a.type_id() != columnar::TypeId::Date32) return;
    direct_ = true;
    values_ = a.length() > 0 ? a.values<std::int32_t>() : nullptr;
    valid_ = a.validity();
    length_ = a.length();
  }
  // Small enough to be inlined where rows are decoded: the other column
  // types take the call.
  std::optional<std::int32_t> operator()(std::int64_t row) const {
    if (direct_) {
      if (static_cast<std::uint64_t>(row) >= static_cast<std::uint64_t>(length_) || (valid_ && valid_[row] == 0)) {
        return std::nullopt;
      }
      return values_[row];
    }
    return converted(row);
  }

 private:
  std::optional<std::int32_t> converted(std::int64_t row) const {
    if (absent_) return std::nullopt;
    return int32_value(*columns_, position_, row);
  }

  const Columns* columns_ = nullptr;
  std::optional<std::size_t> position_;
  bool absent_ = true;  // no such column: every cell reads as none
  bool direct_ = false;
  const std::int32_t* values_ = nullptr;
  const std::uint8_t* valid_ = nullptr;
  std::int64_t length_ = 0;
};

std::optional<DateTime> datetime_value(const Columns& columns, std::optional<std::size_t> position, std::int64_t row);

}  // namespace korvane::registers
