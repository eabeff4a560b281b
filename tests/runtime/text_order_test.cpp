// Text sort keys must order texts exactly as their bytes do, for every
// length around the sixteen bytes the key holds, with NUL bytes and bytes
// above 127.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/text_order.h"

namespace korvane {
namespace {

TEST(TextKey, OrdersTextsAsTheirBytes) {
  using namespace std::string_literals;
  const std::vector<std::string> texts = {
      "",
      "a",
      "a\0"s,
      "ab",
      "0101",
      "0101010101",
      "010101010\xff",
      "0123456789abcdef",
      "0123456789abcdef\0"s,
      "0123456789abcdefg",
      "0123456789abcdefh",
      "0123456789abcdefgh",
      "0123456789abcdee",
      "0123456789abcdeg",
      "01234567",
      "012345670",
      "\xc3\xa6",
      "\xc3\xa6\xc3\xb8\xc3\xa5 longer than sixteen",
      "\x01",
  };
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const bool less = text_key_less(TextKey::of(a), a, TextKey::of(b), b);
      EXPECT_EQ(less, std::string_view(a) < std::string_view(b)) << '"' << a << "\" vs \"" << b << '"';
    }
  }
  EXPECT_LT(text_word("ab", 0), text_word("b", 0));
  EXPECT_EQ(text_word("0123456789", 8), text_word("xxxxxxxx89", 8));
}

}  // namespace
}  // namespace korvane
