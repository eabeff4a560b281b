/*
 * Pins down how a register file is recognised from its name and header. The path's extension
 * selects the format, header names are normalised into a lookup that accepts aliases, and the file
 * name may supply a year. Most checks are tables of inputs with expected results, so a new rule
 * usually needs just another row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "registers/source_format.h"

namespace korvane::registers {
namespace {

// Only the last suffix counts, in any letter case: x.parquet.bak is judged by bak. A name that
// merely starts with a dot, such as .parquet, has no extension.
TEST(SourceFormat, FromExtension) {
  struct Case { const char* path; std::optional<SourceFormat> format; const char* ext; };
  const Case cases[] = {
      {"d/bef2015.SAS7BDAT", SourceFormat::Sas7bdat, ""},
      {"d/lpr.Csv", SourceFormat::Csv, ""},
      {"x.PARQUET", SourceFormat::Parquet, ""},
      {"x.parquet.bak", std::nullopt, "bak"},
      {"noext", std::nullopt, ""},
      {"dot.", std::nullopt, ""},
      {".parquet", std::nullopt, ""},
      {"d/..", std::nullopt, ""},
      {"table.txt", std::nullopt, "txt"},
  };
  for (const auto& c : cases) {
    const auto got = source_format_from_path(c.path);
    ASSERT_EQ(got.has_value(), c.format.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(*got, *c.format) << c.path;
    } else {
      EXPECT_EQ(got.error().extension, c.ext) << c.path;
    }
  }
  EXPECT_EQ(source_format_from_path("a/pop.").error().message(),
            "a/pop.: unsupported extension `` (expected .sas7bdat, .csv, or .parquet)");
  EXPECT_EQ(source_format_from_path("x.parquet.bak").error().message(),
            "x.parquet.bak: unsupported extension `bak` (expected .sas7bdat, .csv, or .parquet)");
  EXPECT_EQ(source_format_name(SourceFormat::Parquet), "parquet");
  EXPECT_EQ(source_format_from_name("csv"), SourceFormat::Csv);
}

TEST(ColumnIndex, NormalisesAndKeepsFirst) {
  // Columns 0 and 6 both normalise to pnr, and the lookup must keep position 0.
  const ColumnIndex index = ColumnIndex::build({" PNR ", "x", "y", "z", "w", "cpr", "pnr"});
  EXPECT_EQ(index.find("pnr"), 0u);
  EXPECT_EQ(index.find("\xc2\xa0Pnr\t"), 0u);  // no-break space and tab are white space
  struct Case { std::vector<std::string_view> aliases; std::optional<std::size_t> want; };
  // The order of the aliases decides, not that of the columns: CPR before PNR gives 5 although pnr
  // stands at 0.
  const Case cases[] = {
      {{"CPR", "PNR"}, 5u},
      {{"PNR", "CPR"}, 0u},
      {{"missing", "Z"}, 3u},
      {{"missing"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index.find_first(c.aliases), c.want);
  EXPECT_EQ(ColumnIndex::build(std::initializer_list<std::string_view>{}).find_first({"PNR", "CPR"}), std::nullopt);
  // Only ASCII letters change case.
  const ColumnIndex danish = ColumnIndex::build({"f\xc3\xb8" "dt"});
  EXPECT_EQ(danish.find("F\xc3\xb8" "DT"), 0u);
  EXPECT_EQ(danish.find("F\xc3\x98" "DT"), std::nullopt);
  EXPECT_EQ(join_aliases({"CPR", "cpr", "PNR"}), "CPR / cpr / PNR");
  EXPECT_EQ(join_aliases({"RECNUM"}), "RECNUM");
}

// Slides a four-digit window over the file name without directory or extension and keeps the last
// value in range. In lpr19992000 both 1999 and 2000 qualify, so 2000 wins; in bef201512 the later
// windows 0151 and 1512 are out of range, leaving 2015.
TEST(YearFromFileName, LastQualifyingWindow) {
  struct Case { const char* path; std::optional<std::int32_t> year; };
  const Case cases[] = {
      {"dir/bef2015.sas7bdat", 2015}, {"pop_2015_2016.parquet", 2016}, {"x1899.csv", std::nullopt},
      {"y2101.csv", std::nullopt},    {"abc12345.csv", std::nullopt},  {"nodigits.csv", std::nullopt},
      {"lpr19992000.csv", 2000},      {"bef201512.parquet", 2015},     {"pop.2015", std::nullopt},
      {"2014/bef.csv", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(year_from_file_name(c.path), c.year) << c.path;
}

}  // namespace
}  // namespace korvane::registers
