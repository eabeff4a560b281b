/*
 * Renders one array cell as text by switching on the array's type. format_cell passes dates to
 * format_date and timestamps to format_timestamp, which calls format_date for its day part. Date64
 * and timestamp values are split with floor_div, so that times before 1970 fall on the day they
 * belong to. List items go through append_json_string, which makes a list cell a JSON array.
 */
#include "columnar/cell.h"

#include <charconv>

#include <fmt/format.h>

#include "runtime/number_format.h"

namespace korvane::columnar {

bool valid_civil(std::int64_t y, unsigned m, unsigned d) { return d >= 1 && d <= korvane::days_in_month(y, m); }

std::string format_date(std::int64_t days) {
  CivilDate c = civil_from_days(days);
  if (c.year >= 0 && c.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  return fmt::format("{}-{:02}-{:02}", c.year, c.month, c.day);
}

namespace {

// C++ division truncates towards zero, so an inexact quotient of operands with unlike signs is
// lowered by one. For -1 and 86400 the quotient starts as 0 with remainder -1 and becomes -1, the
// day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string format_timestamp(std::int64_t value, TimeUnit unit) {
  std::int64_t per_second = 1;
  int digits = 0;
  switch (unit) {
    case TimeUnit::Second: break;
    case TimeUnit::Milli: per_second = 1000; digits = 3; break;
    case TimeUnit::Micro: per_second = 1000000; digits = 6; break;
    case TimeUnit::Nano: per_second = 1000000000; digits = 9; break;
  }
  // Flooring keeps the parts below non-negative: -1 ms gives seconds -1, fraction 999, days -1 and
  // sod 86399, printed as 1969-12-31T23:59:59.999.
  std::int64_t seconds = floor_div(value, per_second);
  std::int64_t fraction = value - seconds * per_second;
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t sod = seconds - days * 86400;
  std::string out = format_date(days);
  out += fmt::format("T{:02}:{:02}:{:02}", sod / 3600, (sod / 60) % 60, sod % 60);
  if (digits > 0) out += fmt::format(".{:0{}}", fraction, digits);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test. As
    // unsigned values they are copied unchanged, which keeps UTF-8 sequences whole.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c); else out += ch;
    }
  }
  out += '"';
}

std::string format_cell(const Array& a, std::int64_t row) {
  if (a.is_null(row)) return {};
  switch (a.type_id()) {
    case TypeId::Boolean: return a.bool_value(row) ? "true" : "false";
    case TypeId::Int32: return std::to_string(a.value<std::int32_t>(row));
    case TypeId::Int64: return std::to_string(a.value<std::int64_t>(row));
    case TypeId::UInt32: return std::to_string(a.value<std::uint32_t>(row));
    case TypeId::UInt64: return std::to_string(a.value<std::uint64_t>(row));
    case TypeId::Float32: return format_shortest_positional(a.value<float>(row));
    case TypeId::Float64: return format_shortest_positional(a.value<double>(row));
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return std::string(a.string_value(row));
    case TypeId::Date32: return format_date(a.value<std::int32_t>(row));
    case TypeId::Date64: return format_date(floor_div(a.value<std::int64_t>(row), 86400000));
    case TypeId::Timestamp: return format_timestamp(a.value<std::int64_t>(row), a.type().unit);
    case TypeId::ListUtf8: {
      std::string out = "[";
      const Array& c = a.child();
      for (std::int64_t j = a.list_begin(row); j < a.list_end(row); ++j) {
        // j is an index into the child array, which holds the items of many rows, so the first
        // item is known by list_begin(row) and not by zero.
        if (j > a.list_begin(row)) out += ',';
        if (c.is_null(j)) out += "null"; else append_json_string(out, c.string_value(j));
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace korvane::columnar
