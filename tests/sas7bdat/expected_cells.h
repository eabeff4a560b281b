// The cells our reader must give for values written by ReadStat.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <string>

#include "register_fixture.h"
#include "sas7bdat/cell_value.h"

namespace sas_test {

inline std::string expected_cell(const RsCell& v, const RsColumn& column) {
  using namespace korvane::sas7bdat;
  switch (v.kind) {
    case RsCell::Missing: return "missing(.)";
    // ReadStat stores a tag as the complement of its letter in the NaN's third
    // byte (0x7FF8BE.. for .A), not in SAS's own pattern (0xFFFFFD.. for .A),
    // so the SAS rules read it as the ordinary missing value.
    case RsCell::Tagged: return "missing(.)";
    case RsCell::Text: {
      std::string t = v.text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      return fmt::format("text(\"{}\")", t);
    }
    case RsCell::Number: break;
  }
  const std::string format = column.format;
  if (format == "DATE9." || format == "YYMMDD10.")
    return fmt::format("date({})", SasDate{static_cast<std::int32_t>(v.number) - 3653}.to_string());
  if (format == "DATETIME20.")
    return fmt::format("datetime({})", SasDateTime{static_cast<std::int64_t>(v.number) - 315619200, 0}.to_string());
  if (format == "TIME8.") return fmt::format("time({})", SasTime{static_cast<std::int64_t>(v.number), 0}.to_string());
  if (v.number == std::trunc(v.number)) return fmt::format("i64({})", static_cast<std::int64_t>(v.number));
  return fmt::format("f64({})", v.number);
}

}  // namespace sas_test
