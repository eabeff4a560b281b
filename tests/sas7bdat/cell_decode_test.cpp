#include "sas7bdat/cell_decode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sas7bdat/metadata.h"
#include "sas7bdat/text.h"

namespace korvane::sas7bdat {
namespace {

std::vector<std::uint8_t> le_double(double v) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

std::vector<std::uint8_t> be_bits(std::uint64_t bits) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  return b;
}

struct Decoded {
  TextDecoder decoder{resolve_encoding(std::nullopt)};
  TextScratch scratch{4};
  std::string cell(ColumnClass cls, const std::vector<std::uint8_t>& bytes, std::uint32_t width, bool be = false) {
    scratch.reset();
    return decode_cell(cls, width, bytes.data(), be, TextContext{&decoder, &scratch}).debug_string();
  }
};

TEST(CellDecode, NumbersMissingValuesAndNarrowing) {
  Decoded d;
  struct Case { ColumnClass cls; std::vector<std::uint8_t> bytes; std::uint32_t width; bool be; std::string expected; };
  const double two63 = 9223372036854775808.0;
  const std::vector<Case> cases = {
      {ColumnClass::Numeric, {}, 0, false, "missing(.)"},
      {ColumnClass::Numeric, {0x00, 0x00, 0x40}, 3, false, "i32(2)"},
      {ColumnClass::Numeric, {0x40, 0x00, 0x00}, 3, true, "i32(2)"},
      {ColumnClass::Numeric, be_bits(0xFFFFFE0000000000ull), 8, true, "missing(.)"},
      {ColumnClass::Numeric, be_bits(0xFFFFFD0000000000ull), 8, true, "missing(.A)"},
      {ColumnClass::Numeric, be_bits(0xFFFFE40000000000ull), 8, true, "missing(.Z)"},
      {ColumnClass::Numeric, be_bits(0xFFFFFF0000000000ull), 8, true, "missing(._)"},
      {ColumnClass::Numeric, be_bits(0xFFFF100000000000ull), 8, true, "missing(.)"},
      {ColumnClass::Numeric, le_double(std::numeric_limits<double>::infinity()), 8, false, "f64(inf)"},
      {ColumnClass::Numeric, {0x00, 0x00, 0x08, 0x40}, 4, false, "i32(3)"},
      {ColumnClass::Numeric, le_double(3.0), 8, false, "i64(3)"},
      {ColumnClass::Numeric, le_double(3.5), 8, false, "f64(3.5)"},
      {ColumnClass::Numeric, {0x00, 0x00, 0xF0, 0x41}, 4, false, "i64(4294967296)"},
      {ColumnClass::Numeric, le_double(two63), 8, false, "f64(9.223372036854776e+18)"},
      {ColumnClass::Numeric, le_double(-two63), 8, false, "i64(-9223372036854775808)"},
      {ColumnClass::Numeric, le_double(-0.0), 8, false, "i64(0)"},
      {ColumnClass::Date, le_double(0), 8, false, "date(1960-01-01)"},
      {ColumnClass::Date, le_double(-1), 8, false, "date(1959-12-31)"},
      {ColumnClass::Date, le_double(0.75), 8, false, "date(1960-01-01)"},
      {ColumnClass::Date, le_double(-0.25), 8, false, "date(1959-12-31)"},
      {ColumnClass::Date, le_double(1e10), 8, false, "i64(10000000000)"},
      {ColumnClass::Date, be_bits(0xFFFFFD0000000000ull), 8, true, "missing(.A)"},
      {ColumnClass::DateTime, le_double(86400.5), 8, false, "datetime(1960-01-02T00:00:00.5)"},
      {ColumnClass::DateTime, le_double(-1), 8, false, "datetime(1959-12-31T23:59:59)"},
      {ColumnClass::DateTime, le_double(1e18), 8, false, "i64(1000000000000000000)"},
      {ColumnClass::Time, le_double(3661), 8, false, "time(01:01:01)"},
      {ColumnClass::Time, le_double(90000), 8, false, "time(25:00:00)"},
      {ColumnClass::Time, le_double(-1.5), 8, false, "time(-00:00:01.5)"},
      {ColumnClass::Time, le_double(std::numeric_limits<double>::infinity()), 8, false, "f64(inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(d.cell(c.cls, c.bytes, c.width, c.be), c.expected) << c.expected;
}

TEST(CellDecode, TimeKeepsSignOnBothParts) {
  Decoded d;
  TextContext ctx{&d.decoder, &d.scratch};
  const auto bytes = le_double(-1.5);
  const CellValue v = decode_cell(ColumnClass::Time, 8, bytes.data(), false, ctx);
  ASSERT_EQ(v.kind(), CellKind::Time);
  EXPECT_EQ(v.as_time().seconds, -1);
  EXPECT_EQ(v.as_time().nanos, -500000000);
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CellDecode, TextTrimmingEncodingsAndRepair) {
  struct Case { const char* encoding; std::string bytes; std::string expected; bool owned; };
  const std::vector<Case> cases = {
      {"UTF-8", std::string("abc  \0\0 ", 8), "abc", false},
      {"UTF-8", "        ", "", false},
      {"UTF-8", "  lead", "  lead", false},
      {"WINDOWS-1252", "\xE6", "\xC3\xA6", true},
      {"WINDOWS-1252", "\xC3\xB8", "\xC3\xB8", false},
      {"UTF-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b", true},
      {"ISO-2022-KR", "\xFF\xFE", "\xEF\xBF\xBD", true},
      {"ISO-2022-KR", "plain", "plain", false},
      {"UTF-8", "\xC3\x83\xC2\xB8", "\xC3\xB8", true},
      {"UTF-8", "\xC3\x83x", "\xC3\x83x", false},
      {"UTF-8", "\xC3\x83\xE2\x82\xAC", "\xC3\x83\xE2\x82\xAC", false},
      {"UTF-8", std::string("a\0b", 3), std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    TextDecoder decoder(resolve_encoding(c.encoding));
    TextScratch scratch(2);
    const auto b = bytes_of(c.bytes);
    const CellValue v = decode_cell(ColumnClass::Character, static_cast<std::uint32_t>(b.size()), b.data(), false,
                                    TextContext{&decoder, &scratch});
    ASSERT_EQ(v.kind(), CellKind::Text) << c.bytes;
    EXPECT_EQ(v.as_text(), c.expected) << c.bytes;
    EXPECT_EQ(v.text_is_owned(), c.owned) << c.bytes;
  }
}

TEST(Encoding, ResolvesSasNamesThroughLabels) {
  struct Case { std::optional<std::string> name; const char* expected; };
  const std::vector<Case> cases = {
      {std::nullopt, "UTF-8"},       {"", "UTF-8"},
      {"  ", "UTF-8"},               {"WINDOWS-1252", "windows-1252"},
      {"MACROMAN", "macintosh"},     {"MACCYRILLIC", "x-mac-cyrillic"},
      {"MACUKRAINE", "x-mac-cyrillic"}, {"MACGREEK", "UTF-8"},
      {"CP437", "UTF-8"},            {"SHIFT_JISX0213", "UTF-8"},
      {"ISO-2022-KR", "replacement"}, {"US-ASCII", "windows-1252"},
      {"ISO-8859-9", "windows-1254"}, {"CP866", "IBM866"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    EXPECT_EQ(resolve_encoding(name).name, c.expected) << c.name.value_or("<absent>");
  }
}

TEST(HeaderText, TrimsBlanksNulsAndWhiteSpace) {
  auto text = [](std::string s) {
    return trimmed_header_text(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(text(std::string("  \0\0", 4)), std::nullopt);
  EXPECT_EQ(text(std::string("  9.04\0\0", 8)), std::optional<std::string>("9.04"));
  EXPECT_EQ(text("\xFF" "ab"), std::optional<std::string>("\xEF\xBF\xBD" "ab"));
}

TEST(FormatClasses, FollowTheFormatNameRules) {
  struct Case { const char* format; ColumnClass expected; };
  const std::vector<Case> cases = {
      {"MMDDYY", ColumnClass::Date},     {"WEEKDATE", ColumnClass::Date},   {"MONNAME", ColumnClass::Date},
      {"NLDATE", ColumnClass::Date},     {"DTDATE", ColumnClass::DateTime}, {"DTMONYY", ColumnClass::DateTime},
      {"TOD", ColumnClass::Numeric},     {"  .date.  ", ColumnClass::Date}, {"D", ColumnClass::Numeric},
      {"DT", ColumnClass::DateTime},     {"TM", ColumnClass::Time},         {"HHMM", ColumnClass::Time},
      {"DA", ColumnClass::Date},         {"DATETIME20", ColumnClass::DateTime}, {"TIME8", ColumnClass::Time},
      {"E8601DA", ColumnClass::Date},    {"COMMA12", ColumnClass::Numeric}, {"", ColumnClass::Numeric},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_format(ColumnClass::Numeric, c.format), c.expected) << c.format;
  EXPECT_EQ(classify_format(ColumnClass::Character, "DATE"), ColumnClass::Character);
}

}  // namespace
}  // namespace korvane::sas7bdat
