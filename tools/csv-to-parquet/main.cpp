// csv-to-parquet --schema SPEC IN.csv OUT.parquet [--codec NAME] [--row-group-rows N]
//                [--page-size BYTES] [--no-dictionary]
//
// SPEC is "name:type,..." (see parse_schema_spec), or @FILE to read it from
// a file. Empty CSV fields become nulls.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "columnar/csv.h"
#include "columnar/parquet_writer.h"
#include "runtime/atomic_file.h"

using namespace korvane;

namespace {

int usage() {
  std::fputs(
      "usage: csv-to-parquet --schema SPEC IN.csv OUT.parquet [--codec NAME] [--row-group-rows N]\n"
      "                      [--page-size BYTES] [--no-dictionary]\n",
      stderr);
  return 2;
}

// Accepts a whole positive number and nothing after it: "4096" passes, while "4096k", "0", "-1",
// an empty string and an overflowing number fail. On "4096k" out already holds 4096 when false is
// returned, so callers must stop on false, as both do.
bool parse_count(std::string_view s, std::int64_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string spec, in, out;
  columnar::ParquetWriterOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Takes the next argument and advances i past it. At the end of the line it gives an empty
    // view, which parse_count rejects and which leaves spec empty for the check after the loop.
    auto value = [&]() -> std::string_view { return i + 1 < argc ? std::string_view(argv[++i]) : std::string_view(); };
    if (a == "--schema") spec = value();
    else if (a == "--codec") {
      std::string warning;
      options.codec = columnar::codec_or_snappy(value(), &warning);
      // A codec warning is printed and the conversion goes on with the codec returned.
      if (!warning.empty()) std::fprintf(stderr, "csv-to-parquet: warning: %s\n", warning.c_str());
    } else if (a == "--row-group-rows") {
      if (!parse_count(value(), options.max_row_group_rows)) return usage();
    } else if (a == "--page-size") {
      if (!parse_count(value(), options.page_size)) return usage();
    } else if (a == "--no-dictionary") options.dictionary = false;
    else if (!a.empty() && a[0] == '-') return usage();
    else if (in.empty()) in = a;
    else if (out.empty()) out = a;
    else return usage();
  }
  if (spec.empty() || in.empty() || out.empty()) return usage();
  // A lambda returning Status lets the macros leave early on an error, with one place below to
  // print it and exit with 1.
  auto run = [&]() -> Status {
    if (spec[0] == '@') {
      // The file's text replaces the "@FILE" argument before parsing. spec[0] exists because an
      // empty spec was refused above.
      KORVANE_ASSIGN_OR_RETURN(spec, read_file(spec.substr(1)));
    }
    columnar::CsvTableOptions csv;
    KORVANE_ASSIGN_OR_RETURN(csv.schema, columnar::parse_schema_spec(spec));
    csv.batch_size = 65536;
    KORVANE_ASSIGN_OR_RETURN(auto reader, columnar::CsvTableReader::open(in, csv));
    KORVANE_ASSIGN_OR_RETURN(auto writer, columnar::ParquetWriter::open(out, reader.schema(), options));
    for (;;) {
      KORVANE_ASSIGN_OR_RETURN(auto b, reader.next());
      if (!b) break;
      KORVANE_RETURN_IF_ERROR(writer->write(*b));
    }
    // Returned rather than dropped, so that a failure while finishing the file also fails the run.
    return writer->close();
  };
  auto st = run();
  if (!st) {
    std::fprintf(stderr, "csv-to-parquet: %s\n", st.error().to_string().c_str());
    return 1;
  }
  return 0;
}
