// table-dump FILE [--schema] [--count]
//
// Prints a table file as CSV in one canonical form: a header of column
// names, null as an empty field, booleans true/false, integers in decimal,
// floating point in shortest round-trip form, dates YYYY-MM-DD, timestamps
// YYYY-MM-DDTHH:MM:SS with the fraction their unit needs, lists as JSON
// arrays. --schema prints name, type and nullability per column; --count
// decodes everything and prints only the row count.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "columnar/csv.h"
#include "sources.h"

using namespace korvane;

namespace {

int usage() {
  std::fputs("usage: table-dump FILE [--schema] [--count]\n", stderr);
  return 2;
}

Status run(const std::string& path, bool schema_only, bool count_only) {
  columnar::TableSourceOptions options;
  auto source = KORVANE_TRY(tools::open_table(path, options));
  if (schema_only) {
    for (const auto& f : source->schema()->fields()) {
      fmt::print("{},{},{}\n", f.name, f.type.name(), f.nullable ? "nullable" : "required");
    }
    return {};
  }
  if (count_only) {
    std::int64_t rows = 0;
    while (auto b = KORVANE_TRY(source->next())) rows += b->num_rows();
    fmt::print("{}\n", rows);
    return {};
  }
  auto out = columnar::CsvWriter::to_stream(stdout);
  bool first = true;
  while (auto b = KORVANE_TRY(source->next())) {
    KORVANE_TRY(out.write_batch(*b, first));
    first = false;
  }
  if (first) KORVANE_TRY(out.write_batch(columnar::RecordBatch::empty(source->schema()), true));
  return out.close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool schema_only = false, count_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--schema") schema_only = true;
    else if (a == "--count") count_only = true;
    else if (a == "-h" || a == "--help") { usage(); return 0; }
    else if (!a.empty() && a[0] == '-') return usage();
    else if (path.empty()) path = a;
    else return usage();
  }
  if (path.empty()) return usage();
  auto st = run(path, schema_only, count_only);
  if (!st) {
    std::fprintf(stderr, "table-dump: %s\n", st.error().to_string().c_str());
    return 1;
  }
  return 0;
}
