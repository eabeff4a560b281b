// Column data types of the in-memory tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace korvane::columnar {

enum class TypeId : std::uint8_t {
  Boolean,
  Int32,
  Int64,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Utf8,       // UTF-8 text with 32-bit offsets
  LargeUtf8,  // UTF-8 text with 64-bit offsets
  Date32,     // days since 1970-01-01
  Date64,     // milliseconds since 1970-01-01T00:00:00
  Timestamp,  // count of `unit` since 1970-01-01T00:00:00
  ListUtf8,   // list of nullable Utf8 items
};

enum class TimeUnit : std::uint8_t { Second, Milli, Micro, Nano };

// The time zone of a timestamp type, or empty. The text is shared between
// copies, so that a type stays small to hold and copy: a schema or a batch
// may have a million of them.
class TimeZoneName {
 public:
  TimeZoneName() = default;
  TimeZoneName(std::string name)
      : name_(name.empty() ? nullptr : std::make_shared<const std::string>(std::move(name))) {}
  TimeZoneName(const char* name) : TimeZoneName(std::string(name)) {}

  bool empty() const { return !name_; }
  const std::string& str() const;
  operator const std::string&() const { return str(); }
  bool operator==(const TimeZoneName& o) const { return name_ == o.name_ || str() == o.str(); }

 private:
  std::shared_ptr<const std::string> name_;  // null when empty
};

struct DataType {
  TypeId id = TypeId::Int32;
  TimeUnit unit = TimeUnit::Milli;  // Timestamp only
  TimeZoneName timezone;            // Timestamp only; empty when naive

  static DataType boolean() { return {TypeId::Boolean, TimeUnit::Milli, {}}; }
  static DataType int32() { return {TypeId::Int32, TimeUnit::Milli, {}}; }
  static DataType int64() { return {TypeId::Int64, TimeUnit::Milli, {}}; }
  static DataType uint32() { return {TypeId::UInt32, TimeUnit::Milli, {}}; }
  static DataType uint64() { return {TypeId::UInt64, TimeUnit::Milli, {}}; }
  static DataType float32() { return {TypeId::Float32, TimeUnit::Milli, {}}; }
  static DataType float64() { return {TypeId::Float64, TimeUnit::Milli, {}}; }
  static DataType utf8() { return {TypeId::Utf8, TimeUnit::Milli, {}}; }
  static DataType large_utf8() { return {TypeId::LargeUtf8, TimeUnit::Milli, {}}; }
  static DataType date32() { return {TypeId::Date32, TimeUnit::Milli, {}}; }
  static DataType date64() { return {TypeId::Date64, TimeUnit::Milli, {}}; }
  static DataType timestamp(TimeUnit unit, std::string tz = {}) {
    return {TypeId::Timestamp, unit, std::move(tz)};
  }
  static DataType list_utf8() { return {TypeId::ListUtf8, TimeUnit::Milli, {}}; }

  // Arrow's display name: "int32", "string", "large_string", "date32[day]",
  // "timestamp[ms]", "timestamp[us, tz=UTC]", "list<item: string>", ...
  std::string name() const;

  bool operator==(const DataType& o) const {
    return id == o.id && (id != TypeId::Timestamp || (unit == o.unit && timezone == o.timezone));
  }
};

// Bytes per value of a fixed-width type (Boolean: 1, one byte per value);
// 0 for the text and list types.
int fixed_width(TypeId id);
bool is_text(TypeId id);  // Utf8 or LargeUtf8

// "s", "ms", "us", "ns".
const char* time_unit_suffix(TimeUnit unit);

}  // namespace korvane::columnar
