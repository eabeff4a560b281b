/*
 * Tests how a row's municipality code is cleaned and its region filled in from four versions of
 * the code lists. The embedded texts are parsed into maps, the maps form the shared tables, and
 * recode_geography looks rows up in them. The tests follow that path: text layout and contents
 * first, then tables and parsing rules, then recoding by example. One test also compares every
 * 16-bit code under every version with a plain lookup written here, and the last calls the
 * recoding from several threads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "registers/geography.h"

namespace korvane::registers {
namespace {

// A type local to this test is enough for recode_geography, which works on the fields by name;
// renaming one breaks the call.
struct Row {
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::int32_t> version;
  Date reference_date;
};

// The day is fixed at 30 June, so a test varies only the year. The year must be valid, as the date
// is dereferenced unchecked.
Row recoded(std::optional<std::string> municipality, int year, std::optional<std::string> region = std::nullopt,
            std::optional<std::int32_t> version = std::nullopt) {
  Row row{std::move(municipality), std::move(region), version, *make_date(year, 6, 30)};
  recode_geography(row);
  return row;
}

std::string show(const std::optional<std::string>& v) { return v ? *v : "absent"; }

TEST(GeographyTexts, LayoutAndCounts) {
  struct Expect { std::string_view name; std::size_t rows; std::uint16_t first, last; };
  // The rows must stay in the order of geography_texts(), because the loop pairs them by index.
  const Expect expects[] = {
      {"KOM_V1_KT", 295, 101, 961},    {"KOM_V2_KT", 291, 101, 961},    {"KOM_V3_KT", 290, 101, 961},
      {"KOM_V4_KT", 99, 101, 860},     {"KOMAMT_V1_KT", 276, 101, 861}, {"KOMAMT_V2_KT", 272, 101, 861},
      {"KOMAMT_V3_KT", 271, 101, 861}, {"KOMREG_V4_KT", 99, 101, 860},
  };
  const auto& texts = geography_texts();
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& t = texts[i];
    EXPECT_EQ(t.name, expects[i].name);
    EXPECT_TRUE(t.text.starts_with("Proc Format;\r\nvalue " + std::string(t.name) + "\r\n")) << t.name;
    EXPECT_TRUE(t.text.ends_with("\r\n;\r\nrun;\r\n")) << t.name;
    // The limit of 65535 keeps every number that fits in 16 bits, so no row is lost to the limit
    // and the map size can stand for the row count.
    const auto map = parse_proc_format(t.text, 65535);
    EXPECT_EQ(map.size(), expects[i].rows) << t.name;
    // The ordered set gives the smallest and largest code at its two ends.
    std::set<std::uint16_t> codes;
    for (const auto& [code, n] : map) codes.insert(code);
    EXPECT_EQ(*codes.begin(), expects[i].first) << t.name;
    EXPECT_EQ(*codes.rbegin(), expects[i].last) << t.name;
    // ISO-8859-1: the Danish letters are single bytes (ø is 0xF8).
    EXPECT_EQ(t.text.find("\xc3"), std::string_view::npos) << t.name;
  }
  // The literal is broken after \xf8 because the following "be" are hex digits and would be drawn
  // into the escape.
  EXPECT_NE(texts[0].text.find("101='101 K\xf8" "benhavn'                     \r\n"), std::string_view::npos);
}

TEST(GeographyTexts, MatchTheSourceLists) {
  // The embedded texts carry exactly the codes and leading numbers of the
  // lists in data/geography (the generator's input).
  for (const auto& t : geography_texts()) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/data/geography/" + std::string(t.name) + ".txt");
    ASSERT_TRUE(in) << t.name;
    std::unordered_map<std::uint16_t, std::uint32_t> want;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::istringstream fields(line);
      std::string code, number;
      // A line holds tab-separated fields, of which only the code and the number are compared;
      // anything after them is ignored.
      std::getline(fields, code, '\t');
      std::getline(fields, number, '\t');
      want[static_cast<std::uint16_t>(std::stoul(code))] = static_cast<std::uint32_t>(std::stoul(number));
    }
    EXPECT_EQ(parse_proc_format(t.text, 65535), want) << t.name;
  }
}

TEST(GeographyTables, ExampleRows) {
  const GeographyTables& t = geography_tables();
  // counties is indexed by version minus one and covers versions 1 to 3; version 4 has no counties
  // and maps codes straight to regions.
  EXPECT_EQ(t.counties[0].at(101), 11);
  EXPECT_EQ(t.counties[0].at(401), 23);
  EXPECT_EQ(t.counties[1].at(400), 23);
  EXPECT_EQ(t.counties[2].at(492), 24);
  EXPECT_EQ(t.counties[2].at(861), 37);
  EXPECT_EQ(t.regions.at(101), 84);
  EXPECT_EQ(t.regions.at(430), 83);
  EXPECT_EQ(t.regions.at(860), 81);
  std::set<std::uint16_t> counties;
  for (const auto& [code, county] : t.counties[0]) counties.insert(county);
  EXPECT_EQ(counties, (std::set<std::uint16_t>{11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34, 35, 36, 37, 88}));
  // Codes 901 to 961 have no county in any version, so a row with one of them gets no region from
  // the lists.
  for (std::uint16_t code = 901; code <= 961; ++code) {
    for (int v = 0; v < 3; ++v) EXPECT_FALSE(t.counties[v].contains(code)) << code;
  }
  // Each code of version 4 must have a region, otherwise a row could match that version and still
  // end up without one.
  for (std::uint16_t code : t.municipalities[3]) EXPECT_TRUE(t.regions.contains(code)) << code;
}

// Spaces and leading zeros around a code are accepted, and a repeated code takes its last value,
// so 101 ends as 16. A label must be quoted and begin with a number: 103 and 104 fail that, and
// 105 exceeds the limit.
TEST(ProcFormat, LineRules) {
  const std::string text =
      "Proc Format;\r\nvalue X\r\n101='11 A'\r\n 0102 =  '12 B'\r\nabc='13 C'\r\n103=14 D\r\n"
      "104='x15'\r\n105='70000 big'\r\n101='16 again'\r\n106='255 max'\r\n107='256 over'\n;\r\nrun;\r\n";
  const auto map16 = parse_proc_format(text, 65535);
  EXPECT_EQ(map16.at(101), 16u);
  EXPECT_EQ(map16.at(102), 12u);
  EXPECT_FALSE(map16.contains(103));
  EXPECT_FALSE(map16.contains(104));
  EXPECT_FALSE(map16.contains(105));
  EXPECT_EQ(map16.at(107), 256u);
  // The limit is inclusive: with 255, code 106 stays and code 107, whose number is 256, is
  // dropped.
  const auto map8 = parse_proc_format(text, 255);
  EXPECT_EQ(map8.at(106), 255u);
  EXPECT_FALSE(map8.contains(107));
}

// Digits are joined across whatever lies between them, so "101.0" reads as 1010 and not 101.
// Despite the function's name, values above 65535 give nothing.
TEST(ParseDigits, Table) {
  struct Case { const char* text; std::optional<std::uint16_t> want; };
  const Case cases[] = {{" 0147 ", 147}, {"101.0", 1010}, {"K 101", 101}, {"70000", std::nullopt},
                        {"65535", 65535}, {"", std::nullopt}, {"abc", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_digits_u32(c.text), c.want) << c.text;
}

// When the lists give no region, the row's own text is tidied instead: the county code "35"
// becomes region 82, "084" loses its zero, and a name is only trimmed. A version from 1 to 4 on
// the row overrides the year; 0 and 7 are ignored and the year decides.
TEST(RecodeGeography, PartExamples) {
  struct Case {
    const char* name;
    std::optional<std::string> municipality;
    int year;
    std::optional<std::string> region;
    std::optional<std::int32_t> version;
    const char* want_municipality;
    const char* want_region;
  };
  const Case cases[] = {
      {"padded code, 2010", " 0147 ", 2010, std::nullopt, std::nullopt, "147", "84"},
      {"401 only in version 1", "401", 2010, std::nullopt, std::nullopt, "401", "84"},
      {"400 in 2001 keeps version 1, fallback", "400", 2001, "35", std::nullopt, "400", "82"},
      {"400 in 2001 without region", "400", 2001, std::nullopt, std::nullopt, "400", "absent"},
      {"961 has no county", "961", 2000, " x ", std::nullopt, "961", "x"},
      {"860 in 2015", "860", 2015, std::nullopt, std::nullopt, "860", "81"},
      {"851 in 2006", "851", 2006, std::nullopt, std::nullopt, "851", "81"},
      {"101.0 reads as 1010", "101.0", 2010, "84", std::nullopt, "1010", "84"},
      {"K 101", "K 101", 2010, std::nullopt, std::nullopt, "101", "84"},
      {"70000 is no code", " 70000 ", 2010, "084", std::nullopt, "70000", "84"},
      {"blank municipality", "   ", 2010, "1084", std::nullopt, "absent", "1084"},
      {"absent municipality, name region", std::nullopt, 2010, " Hovedstaden ", std::nullopt, "absent", "Hovedstaden"},
      {"absent region stays", std::nullopt, 2010, std::nullopt, std::nullopt, "absent", "absent"},
      {"blank region", std::nullopt, 2010, "  ", std::nullopt, "absent", "absent"},
      {"version 2 wins over year", "400", 2015, std::nullopt, 2, "400", "84"},
      {"version 0 ignored", "860", 2015, std::nullopt, 0, "860", "81"},
      {"version 7 ignored", "101", 2001, std::nullopt, 7, "101", "84"},
  };
  for (const auto& c : cases) {
    const Row row = recoded(c.municipality, c.year, c.region, c.version);
    EXPECT_EQ(show(row.municipality), c.want_municipality) << c.name;
    EXPECT_EQ(show(row.region), c.want_region) << c.name;
  }
}

// The years sit at the borders between versions: 2002 still uses version 1, 2003 starts version 2,
// 2006 is version 3, and 2007 starts version 4.
TEST(RecodeGeography, VersionByYear) {
  // 492 (Ærø from 2006) is in versions 3 and 4 only; 443 only up to 2005.
  // 401 exists only in version 1, so it is used whatever the year.
  struct Case { int year; std::optional<std::int32_t> version; const char* code; const char* region; };
  const Case cases[] = {
      {2002, std::nullopt, "400", "absent"},  // version 1: no county for 400
      {2003, std::nullopt, "400", "84"},      // version 2: 400 Bornholm, county 23
      {2005, std::nullopt, "400", "84"},
      {2006, std::nullopt, "443", "absent"},  // version 3 lacks 443; versions 1 and 2 hold it
      {2007, std::nullopt, "400", "84"},      // version 4: 400 is in the region list
  };
  for (const auto& c : cases) {
    const Row row = recoded(std::string(c.code), c.year, std::nullopt, c.version);
    EXPECT_EQ(show(row.region), c.region) << c.year << " " << c.code;
  }
}

// The region rule read straight from the code lists: the flat table must
// give the same for every code under every version.
std::optional<std::uint8_t> region_from_lists(const GeographyTables& t, std::uint16_t code, int version) {
  int v = version;
  // A code missing from the requested version may borrow another, but only if exactly one version
  // holds it. Code 401 under version 4 moves to version 1, county 23, region 84. Code 400 under
  // version 1 has several holders, so the version stays and no region is found.
  if (!t.municipalities[v - 1].contains(code)) {
    int holder = 0, holders = 0;
    for (int k = 1; k <= 4; ++k) {
      if (t.municipalities[k - 1].contains(code)) holder = k, ++holders;
    }
    if (holders == 1) v = holder;
  }
  // Versions 1 to 3 reach the region by way of the county, and a county may itself have no region;
  // version 4 looks it up directly.
  if (v <= 3) {
    const auto it = t.counties[v - 1].find(code);
    return it == t.counties[v - 1].end() ? std::nullopt : county_region(it->second);
  }
  const auto it = t.regions.find(code);
  if (it == t.regions.end()) return std::nullopt;
  return it->second;
}

TEST(RecodeGeography, EveryCodeAndVersionFollowsTheLists) {
  const GeographyTables& t = geography_tables();
  int with_region = 0;
  for (int version = 1; version <= 4; ++version) {
    for (std::uint32_t c = 0; c <= 65535; ++c) {
      const auto code = static_cast<std::uint16_t>(c);
      const auto want = region_from_lists(t, code, version);
      with_region += want.has_value();
      // A stale region the row carried is replaced whenever the code has one.
      const Row row = recoded(std::to_string(c), 2010, std::string("99"), version);
      ASSERT_EQ(row.municipality, std::to_string(c));
      ASSERT_EQ(show(row.region), want ? std::to_string(*want) : std::string("99")) << code << " v" << version;
    }
  }
  // Guards against an empty comparison: with empty tables both sides would agree on every code
  // without a single region being checked.
  EXPECT_GT(with_region, 300);
}

TEST(RecodeGeography, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> regions(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector sized beforehand, so no lock is needed, and the results are read
    // only after all threads are joined.
    threads.emplace_back([&, i] { regions[i] = show(recoded(std::string("101"), 2010).region); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : regions) EXPECT_EQ(r, "84");
}

}  // namespace
}  // namespace korvane::registers
