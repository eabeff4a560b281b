/*
 * Turns column types into display names and answers basic questions about their storage.
 * DataType::name builds on time_unit_suffix and the time zone text; the other functions look only
 * at the type id.
 */
#include "columnar/types.h"

namespace korvane::columnar {

const std::string& TimeZoneName::str() const {
  // The function returns a reference, so an absent name needs a string that outlives the call; all
  // empty zones share this one.
  static const std::string none;
  return name_ ? *name_ : none;
}

const char* time_unit_suffix(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Milli: return "ms";
    case TimeUnit::Micro: return "us";
    case TimeUnit::Nano: return "ns";
  }
  return "?";
}

std::string DataType::name() const {
  switch (id) {
    case TypeId::Boolean: return "bool";
    case TypeId::Int32: return "int32";
    case TypeId::Int64: return "int64";
    case TypeId::UInt32: return "uint32";
    case TypeId::UInt64: return "uint64";
    case TypeId::Float32: return "float";
    case TypeId::Float64: return "double";
    case TypeId::Utf8: return "string";
    case TypeId::LargeUtf8: return "large_string";
    case TypeId::Date32: return "date32[day]";
    case TypeId::Date64: return "date64[ms]";
    case TypeId::Timestamp: {
      std::string s = std::string("timestamp[") + time_unit_suffix(unit);
      // A naive timestamp leaves out the zone part: milliseconds without a zone give
      // "timestamp[ms]".
      if (!timezone.empty()) s += ", tz=" + timezone.str();
      return s + "]";
    }
    case TypeId::ListUtf8: return "list<item: string>";
  }
  return "unknown";
}

int fixed_width(TypeId id) {
  switch (id) {
    case TypeId::Boolean: return 1;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Timestamp: return 8;
    // Utf8, LargeUtf8 and ListUtf8 end up here, as their values vary in length. A new fixed-width
    // type needs its own case, or it is reported as 0.
    default: return 0;
  }
}

bool is_text(TypeId id) { return id == TypeId::Utf8 || id == TypeId::LargeUtf8; }

}  // namespace korvane::columnar
