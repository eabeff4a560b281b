// Small Parquet fixtures written with our own writer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "columnar/builder.h"
#include "columnar/parquet_writer.h"
#include "columnar/record_batch.h"
#include "columnar/schema.h"

namespace korvane::registers::testing {

// The column type is not stored here: make_batch reads it from the array, which must therefore not
// be null.
struct FixtureColumn {
  std::string name;
  columnar::ArrayPtr array;
};

// A nullopt becomes a null row, while an empty string is appended as a present value.
inline columnar::ArrayPtr utf8(const std::vector<std::optional<std::string>>& values) {
  columnar::StringBuilder b;
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

// T is the type the values are stored as and the data type says what they mean: int32 and date32
// both store std::int32_t and differ only in the type passed. The wrappers below fix these pairs.
template <class T>
columnar::ArrayPtr primitive(columnar::DataType type, const std::vector<std::optional<T>>& values) {
  columnar::PrimitiveBuilder<T> b(type);
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

inline columnar::ArrayPtr i32(const std::vector<std::optional<std::int32_t>>& v) {
  return primitive<std::int32_t>(columnar::DataType::int32(), v);
}
inline columnar::ArrayPtr i64(const std::vector<std::optional<std::int64_t>>& v) {
  return primitive<std::int64_t>(columnar::DataType::int64(), v);
}
inline columnar::ArrayPtr f64(const std::vector<std::optional<double>>& v) {
  return primitive<double>(columnar::DataType::float64(), v);
}
// Takes the raw stored numbers, not Date values; nothing is converted here.
inline columnar::ArrayPtr date32(const std::vector<std::optional<std::int32_t>>& v) {
  return primitive<std::int32_t>(columnar::DataType::date32(), v);
}
inline columnar::ArrayPtr date64(const std::vector<std::optional<std::int64_t>>& v) {
  return primitive<std::int64_t>(columnar::DataType::date64(), v);
}
// The unit only labels the column: values are passed on unscaled, so 1000 stays 1000 whether it
// counts milliseconds or microseconds.
inline columnar::ArrayPtr timestamp(columnar::TimeUnit unit, const std::vector<std::optional<std::int64_t>>& v) {
  return primitive<std::int64_t>(columnar::DataType::timestamp(unit), v);
}
inline columnar::ArrayPtr boolean(const std::vector<std::optional<std::uint8_t>>& v) {
  return primitive<std::uint8_t>(columnar::DataType::boolean(), v);
}

// Fields and arrays are filled in the same pass, so the schema field at each position describes
// the array at that position, in the order the columns were given.
inline columnar::RecordBatch make_batch(const std::vector<FixtureColumn>& columns) {
  std::vector<columnar::Field> fields;
  std::vector<columnar::ArrayPtr> arrays;
  for (const auto& c : columns) {
    fields.push_back({c.name, c.array->type(), true, {}});
    arrays.push_back(c.array);
  }
  return *columnar::RecordBatch::make(columnar::make_schema(std::move(fields)), std::move(arrays));
}

inline void write_fixture(const std::filesystem::path& path, const std::vector<FixtureColumn>& columns) {
  // Creates missing parent directories first; ones that already exist are left as they are.
  std::filesystem::create_directories(path.parent_path());
  const auto status = columnar::write_parquet_file(path, make_batch(columns));
  // Throwing stops a test at the failed write, before it goes on to read a fixture that was not
  // written.
  if (!status) throw std::runtime_error(status.error().to_string());
}

}  // namespace korvane::registers::testing
