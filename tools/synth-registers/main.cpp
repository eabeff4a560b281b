// synth-registers: writes a synthetic Danish register extract.
//
//   synth-registers --out DIR [--persons N] [--years A-B] [--format F]...
//                   [--seed S] [--threads N] [--progress | --no-progress]
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "synth/generate.h"

namespace {

using korvane::synth::Format;

constexpr std::string_view kUsage =
    "usage: synth-registers --out DIR [--persons N] [--years A-B] [--format sas7bdat|parquet|csv]...\n"
    "                       [--seed S] [--threads N] [--progress | --no-progress]\n"
    "\n"
    "Writes a synthetic register extract (population and relation tables, BEF snapshots, MFR,\n"
    "DOD, DODSAARS, DODSAASG, VNDS, LPR2 and LPR3) under DIR, with truth/children.csv (what was\n"
    "planted per child), truth/files.csv and a configuration korvane.<format>.toml for\n"
    "SAS7BDAT and Parquet. CSV holds only the registers korvane reads from CSV (BEF, MFR,\n"
    "DOD, DODSAARS, DODSAASG, VNDS) and has no configuration: it cannot run a study alone.\n"
    "Defaults: 20000 persons, years 1994-2024, sas7bdat, seed 1, one thread per processor.\n"
    "The same options give the same bytes on any thread count.\n";

// The whole text must be a number that fits T, so "20k", an empty text and an out-of-range value
// fail. Both halves of --years go through here as well.
template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Prints the reason, then the usage text, and gives the exit status for a bad command line. kUsage
// is a string_view, so its length is passed with %.*s instead of relying on a terminator.
int fail(const std::string& message) {
  std::fprintf(stderr, "synth-registers: %s\n%.*s", message.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::synth::Options options;
  // Emptied so that --format replaces the default instead of adding to it; SAS7BDAT is put back
  // after the loop when no format was given.
  options.formats.clear();
  // The progress line is on by default only when stderr is a terminal, which keeps it out of log
  // files. The two progress options override this, and the last one given wins.
  options.progress = isatty(STDERR_FILENO) != 0;
  bool have_out = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Fetches the option's value and steps over it. With no argument left it returns false and
    // changes neither i nor out.
    auto value = [&](std::string_view& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg == "--out") {
      if (!value(v)) return fail("--out needs a directory");
      options.out = std::string(v);
      have_out = true;
    } else if (arg == "--persons") {
      if (!value(v) || !parse_number(v, options.persons) || options.persons < 1) {
        return fail("--persons needs a positive whole number");
      }
    } else if (arg == "--years") {
      // A missing value and a value without a dash both end as npos and share one message.
      // "1994-2024" splits at position 4 into 1994 and 2024; "-2024" splits at 0, and its empty
      // first half fails to parse. Since A <= B, testing A against 1900 and B against 2100 bounds
      // both years.
      const std::size_t dash = value(v) ? v.find('-') : std::string_view::npos;
      if (dash == std::string_view::npos || !parse_number(v.substr(0, dash), options.first_year) ||
          !parse_number(v.substr(dash + 1), options.last_year) || options.first_year > options.last_year ||
          options.first_year < 1900 || options.last_year > 2100) {
        return fail("--years needs A-B with 1900 <= A <= B <= 2100");
      }
    } else if (arg == "--format") {
      if (!value(v)) return fail("--format needs sas7bdat, parquet or csv");
      if (v == "sas7bdat") {
        // Repeated --format options add up; a format given twice is reduced to one in
        // generate_extract.
        options.formats.push_back(Format::Sas7bdat);
      } else if (v == "parquet") {
        options.formats.push_back(Format::Parquet);
      } else if (v == "csv") {
        options.formats.push_back(Format::Csv);
      } else {
        return fail(fmt::format("unknown format `{}` (expected sas7bdat, parquet or csv)", v));
      }
    } else if (arg == "--seed") {
      if (!value(v) || !parse_number(v, options.seed)) return fail("--seed needs a whole number");
    } else if (arg == "--threads") {
      if (!value(v) || !parse_number(v, options.threads)) return fail("--threads needs a whole number");
    } else if (arg == "--progress") {
      options.progress = true;
    } else if (arg == "--no-progress") {
      options.progress = false;
    } else {
      return fail(fmt::format("unknown argument `{}`", arg));
    }
  }
  // Kept in a flag so that the test does not depend on what options.out holds by default.
  if (!have_out) return fail("--out is required");
  if (options.formats.empty()) options.formats.push_back(Format::Sas7bdat);
  const auto report = korvane::synth::generate_extract(options);
  if (!report) {
    std::fprintf(stderr, "synth-registers: %s\n", report.error().to_string().c_str());
    return 1;
  }
  std::int64_t rows = 0;
  // Sums over the files of each format, so a register written in two formats counts twice here,
  // while the person and child counts do not grow with the formats.
  for (const auto& f : report->files) rows += f.rows;
  // The casts match %lld on platforms where std::int64_t is long.
  std::printf("%zu files, %lld rows, %lld persons, %lld children, %lld with an outcome by age six\n",
              report->files.size(), static_cast<long long>(rows), static_cast<long long>(report->persons),
              static_cast<long long>(report->children), static_cast<long long>(report->children_with_outcome));
  return 0;
}
