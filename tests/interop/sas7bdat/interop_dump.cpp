// Writes register-shaped SAS7BDAT files with ReadStat and dumps our reading of
// each as CSV with SAS's own numbers (dates as day counts, date-times and times
// as seconds), so that peers printing raw values can be compared with it.
//
//   sas7bdat_interop_dump OUTDIR    -> OUTDIR/<name>.sas7bdat and <name>.korvane.csv
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "register_fixture.h"
#include "runtime/number_format.h"
#include "sas7bdat/sas7bdat.h"

using namespace korvane::sas7bdat;

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string raw_field(const CellValue& c) {
  switch (c.kind()) {
    case CellKind::Missing: return "";
    case CellKind::Int32:
    case CellKind::Int64: return std::to_string(c.as_int64());
    case CellKind::Float64: return korvane::format_shortest_positional(c.as_float64());
    case CellKind::Text: return quoted(c.as_text());
    case CellKind::Date: return std::to_string(static_cast<std::int64_t>(c.as_date().days_since_1970) + 3653);
    case CellKind::DateTime: {
      const auto dt = c.as_datetime();
      const double secs = static_cast<double>(dt.seconds_since_1970 + 315619200) + dt.nanos / 1e9;
      return korvane::format_shortest_positional(secs);
    }
    case CellKind::Time: {
      const auto t = c.as_time();
      return korvane::format_shortest_positional(static_cast<double>(t.seconds) + t.nanos / 1e9);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sas7bdat_interop_dump OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  struct Fixture { const char* name; bool rle; bool is_64_bit; };
  const Fixture fixtures[] = {{"plain64", false, true}, {"rle64", true, true}, {"plain32", false, false}, {"rle32", true, false}};
  for (const auto& f : fixtures) {
    const std::string sas = dir + "/" + f.name + ".sas7bdat";
    const std::string err = sas_test::write_readstat_sas7bdat(sas, sas_test::register_columns(), 1500,
                                                              sas_test::register_cell, f.rle, f.is_64_bit);
    if (!err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    auto reader = SasReader::open(sas);
    if (!reader) {
      std::fprintf(stderr, "%s: %s\n", sas.c_str(), reader.error().to_string().c_str());
      return 1;
    }
    std::ofstream out(dir + "/" + f.name + ".korvane.csv", std::ios::trunc);
    for (std::size_t c = 0; c < reader->columns.size(); ++c) out << (c ? "," : "") << quoted(reader->columns[c].name);
    out << "\n";
    auto it = RowIterator::create(reader->file, *reader);
    if (!it) {
      std::fprintf(stderr, "%s\n", it.error().to_string().c_str());
      return 1;
    }
    for (;;) {
      auto row = it->next_row_cells();
      if (!row) {
        std::fprintf(stderr, "%s: %s\n", sas.c_str(), row.error().to_string().c_str());
        return 1;
      }
      if (!*row) break;
      bool first = true;
      for (const CellValue& c : **row) {
        out << (first ? "" : ",") << raw_field(c);
        first = false;
      }
      out << "\n";
    }
  }
  return 0;
}
