/*
 * Checks the CSV reader for public population statistics with a table of small texts. Each text is
 * written to its own temporary file and loaded, and then either the parsed rows or the error
 * message is compared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "population/public_stats.h"

namespace korvane::population {
namespace {

namespace fs = std::filesystem;

struct StatsCase {
  std::string name;
  std::string text;
  // An empty list means a valid file without rows, which differs from no value.
  std::optional<std::vector<PopulationStatRow>> expected;  // none: the read fails
  std::string error_part = {};
};

TEST(PublicPopulationStats, TableOfFiles) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_population_stats_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  using Rows = std::vector<PopulationStatRow>;
  // Columns are found by header name, not position. An empty source becomes no value, while an
  // empty population stays an empty string. The year 3000000000 fails because a signed 32-bit
  // number ends at 2147483647.
  const std::vector<StatsCase> cases = {
      {"header only", "year,population,count,source\n", Rows{}},
      {"usual order, CR LF",
       "year,population,count,source\r\n2020,\"children, 0-5\",4950598,DST\r\n2021,,12,\r\n",
       Rows{{2020, "children, 0-5", 4950598, "DST"}, {2021, "", 12, std::nullopt}}},
      {"columns in another order, extra column",
       "count,source,extra,year,population\n7,src,x,1999,all\n", Rows{{1999, "all", 7, "src"}}},
      {"no source column", "year,population,count\n2000,p,0\n", Rows{{2000, "p", 0, std::nullopt}}},
      {"negative year", "year,population,count\n-5,p,1\n", Rows{{-5, "p", 1, std::nullopt}}},
      {"negative count", "year,population,count\n2000,p,-5\n", std::nullopt, "count"},
      {"decimal count", "year,population,count\n2000,p,4950598.0\n", std::nullopt, "4950598.0"},
      {"empty count", "year,population,count\n2000,p,\n", std::nullopt, "count"},
      {"year beyond 32 bits", "year,population,count\n3000000000,p,1\n", std::nullopt, "year"},
      {"missing count column", "year,population,source\n2000,p,s\n", std::nullopt, "count"},
      {"short record", "year,population,count\n2000,p\n", std::nullopt, "line 2"},
      {"invalid text", "year,population,count\n2000,p\xff,1\n", std::nullopt, "UTF-8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / ("stats" + std::to_string(n++) + ".csv");
    // Binary mode keeps the CR LF pairs and the byte 0xff, which cannot occur in UTF-8, exactly as
    // given.
    std::ofstream(path, std::ios::binary) << c.text;
    const auto rows = load_public_population_stats(path);
    if (c.expected) {
      ASSERT_TRUE(rows) << rows.error().to_string();
      EXPECT_EQ(*rows, *c.expected);
    } else {
      ASSERT_FALSE(rows);
      // A failure must name both the cause and the file.
      EXPECT_NE(rows.error().to_string().find(c.error_part), std::string::npos) << rows.error().to_string();
      EXPECT_NE(rows.error().to_string().find(path.string()), std::string::npos) << rows.error().to_string();
    }
  }
  // An absent file is an error, not an empty table.
  EXPECT_FALSE(load_public_population_stats(dir / "absent.csv"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::population
