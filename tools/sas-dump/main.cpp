// sas-dump FILE [--threads N] [--sort] [--schema] [--count]
//
// Prints a SAS7BDAT data set as canonical CSV (see sas_csv.h). --threads N
// reads through the parallel scan with N threads (rows in no fixed order);
// --sort sorts the printed rows so that orderings can be compared; --schema
// prints name, kind and format per column; --count prints only the row count.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/worker_pool.h"
#include "sas_csv.h"

namespace {

int usage() {
  std::fputs("usage: sas-dump FILE [--threads N] [--sort] [--schema] [--count]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::raise_open_file_limit();
  std::string path;
  korvane::tools::SasDumpOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--sort") {
      options.sort = true;
    } else if (a == "--schema") {
      options.schema_only = true;
    } else if (a == "--count") {
      options.count_only = true;
    } else if (a == "--threads") {
      if (i + 1 >= argc) return usage();
      const std::string_view v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), options.threads);
      if (ec != std::errc() || p != v.data() + v.size() || options.threads == 0 || options.threads > 64) {
        std::fprintf(stderr, "sas-dump: --threads takes a number from 1 to 64, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else if (path.empty()) {
      path = a;
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();
  auto st = korvane::tools::dump_sas7bdat(path, options, stdout);
  if (!st) {
    std::fprintf(stderr, "sas-dump: %s\n", st.error().to_string().c_str());
    return 1;
  }
  return 0;
}
