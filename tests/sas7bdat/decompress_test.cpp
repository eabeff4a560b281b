#include "sas7bdat/decompress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::sas7bdat {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
  const char* name;
  Bytes input;
  std::size_t n;
  const char* failure;  // nullptr: success
  Bytes expected;       // checked on success when not empty
};

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

TEST(RleDecompress, TableOfCommands) {
  const std::vector<Case> cases = {
      {"only 0x3 bytes", {0x30, 0x31}, 4, "RLE output length mismatch", {}},
      {"fill byte b1, c+3", {0xC4, 0x41}, 7, nullptr, repeat('A', 7)},
      {"two spaces", {0xE0}, 2, nullptr, repeat(' ', 2)},
      {"0x4 fill b2, 18 bytes", {0x40, 0x00, 0x2A}, 18, nullptr, repeat('*', 18)},
      {"copy with no byte", {0x80}, 1, "RLE copy exceeds input length", {}},
      {"copy command needs b1", {0x00}, 64, "RLE command exceeds input length", {}},
      {"empty input", {}, 1, "RLE command exceeds input length", {}},
      {"trailing 0x3 after full row", {0x82, 'a', 'b', 'c', 0x30}, 3, nullptr, {'a', 'b', 'c'}},
      {"fill past n", {0xF5}, 3, "RLE insert exceeds output length", {}},
      {"copy past n", {0x83, 'a', 'b', 'c', 'd'}, 3, "RLE copy exceeds output length", {}},
      {"zeros and at signs", {0xF1, 0xD0}, 5, nullptr, {0, 0, 0, '@', '@'}},
      {"0x5 fills at signs", {0x50, 0x00}, 17, nullptr, repeat('@', 17)},
      {"0x6 fills spaces", {0x60, 0x01}, 18, nullptr, repeat(' ', 18)},
      {"0x7 fills zeros", {0x71, 0x00}, 273, nullptr, repeat(0, 273)},
      {"short of n", {0x81, 'x', 'y'}, 3, "RLE output length mismatch", {}},
  };
  for (const auto& c : cases) {
    Bytes out = {9, 9, 9};
    const DecompressFailure f = rle_decompress(c.input, c.n, out);
    if (c.failure == nullptr) {
      EXPECT_EQ(f, nullptr) << c.name << ": " << (f ? f : "");
      EXPECT_EQ(out.size(), c.n) << c.name;
      if (!c.expected.empty()) {
        EXPECT_EQ(out, c.expected) << c.name;
      }
    } else {
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_STREQ(f, c.failure) << c.name;
      EXPECT_EQ(out.size(), c.n) << c.name;
    }
  }
}

TEST(RleDecompress, LongLiteralCopies) {
  // 0x0 copies c*256 + b1 + 64 bytes; 0x1 copies c*256 + b1 + 4160.
  Bytes input = {0x00, 0x00};
  for (int i = 0; i < 64; ++i) input.push_back(static_cast<std::uint8_t>(i));
  Bytes out;
  ASSERT_EQ(rle_decompress(input, 64, out), nullptr);
  EXPECT_EQ(out[63], 63);
  Bytes big = {0x10, 0x00};
  big.resize(2 + 4160, 7);
  ASSERT_EQ(rle_decompress(big, 4160, out), nullptr);
  EXPECT_EQ(out, repeat(7, 4160));
}

TEST(RdcDecompress, TableOfItems) {
  Bytes sixteen_literals = {0x00, 0x00};
  for (int i = 0; i < 16; ++i) sixteen_literals.push_back(static_cast<std::uint8_t>('a' + i));
  Bytes expected16;
  for (int i = 0; i < 16; ++i) expected16.push_back(static_cast<std::uint8_t>('a' + i));
  const std::vector<Case> cases = {
      {"literals only", sixteen_literals, 16, nullptr, expected16},
      {"too few literals", {0x00, 0x00, 'a', 'b'}, 3, "RDC output length mismatch", {}},
      {"back reference distance 3 count 3", {0x10, 0x00, 'x', 'y', 'z', 0x30, 0x00}, 6, nullptr, {'x', 'y', 'z', 'x', 'y', 'z'}},
      {"count above distance", {0x10, 0x00, 'x', 'y', 'z', 0x40, 0x00}, 7, "RDC copy invalid", {}},
      {"reference before the row", {0x80, 0x00, 0x30, 0x00}, 3, "RDC copy invalid", {}},
      {"short run of spaces", {0x80, 0x00, 0x05, 0x20}, 8, nullptr, repeat(' ', 8)},
      {"long run of zeros", {0x80, 0x00, 0x10, 0x01, 0x00}, 35, nullptr, repeat(0, 35)},
      {"single byte input", {0x00}, 0, nullptr, {}},
      {"literal beyond n", {0x00, 0x00, 'a', 'b'}, 1, "RDC output overflow", {}},
      {"marker cut short", {0x80, 0x00, 0x05}, 8, "RDC marker exceeds input", {}},
      {"long run cut short", {0x80, 0x00, 0x10, 0x01}, 35, "RDC insert length exceeds input", {}},
      {"long copy cut short", {0x80, 0x00, 0x20, 0x01}, 35, "RDC copy length exceeds input", {}},
      {"run past n", {0x80, 0x00, 0x05, 0x20}, 4, "RDC insert exceeds output length", {}},
      {"long back reference", {0x00, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p',
                               0x80, 0x00, 0x2D, 0x00, 0x00}, 32, nullptr, {}},
  };
  for (const auto& c : cases) {
    Bytes out;
    const DecompressFailure f = rdc_decompress(c.input, c.n, out);
    if (c.failure == nullptr) {
      EXPECT_EQ(f, nullptr) << c.name << ": " << (f ? f : "");
      if (!c.expected.empty()) {
        EXPECT_EQ(out, c.expected) << c.name;
      }
    } else {
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_STREQ(f, c.failure) << c.name;
    }
  }
}

TEST(RdcDecompress, OddByteAfterAGroupIsIgnored) {
  Bytes input = {0x00, 0x00};
  for (int i = 0; i < 16; ++i) input.push_back('q');
  input.push_back(0x7F);
  Bytes out;
  EXPECT_EQ(rdc_decompress(input, 16, out), nullptr);
  EXPECT_STREQ(rdc_decompress(input, 17, out), "RDC output length mismatch");
}

TEST(RdcDecompress, LiteralGroupsUpToSixteenBytes) {
  for (std::size_t n = 1; n <= 16; ++n) {
    Bytes input = {0x00, 0x00};
    for (std::size_t i = 0; i < n; ++i) input.push_back(static_cast<std::uint8_t>(i + 1));
    Bytes out;
    EXPECT_EQ(rdc_decompress(input, n, out), nullptr) << n;
    input.pop_back();
    EXPECT_STREQ(rdc_decompress(input, n, out), "RDC output length mismatch") << n;
  }
}

}  // namespace
}  // namespace korvane::sas7bdat
