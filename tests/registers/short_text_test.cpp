// Register keys held in place up to 23 bytes and on the heap beyond: every
// length around the boundary keeps its bytes through copies, moves and
// assignments between the two forms, and compares as its text; an optional
// text keeps "no value" apart from the empty text through all of these.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registers/short_text.h"

namespace korvane::registers {
namespace {

std::string text_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
  return out;
}

TEST(ShortText, KeepsEveryLengthThroughCopiesMovesAndAssignments) {
  std::vector<std::string> texts;
  for (const std::size_t n : {0u, 1u, 15u, 16u, 22u, 23u, 24u, 25u, 40u, 300u}) texts.push_back(text_of(n));
  texts.push_back(std::string("a\0b", 3));  // embedded NUL, held in place
  texts.push_back(std::string(30, '\0'));   // NULs only, on the heap
  for (const std::string& a : texts) {
    SCOPED_TRACE(a.size());
    ShortText held(a);
    ASSERT_EQ(held.size(), a.size());
    ASSERT_EQ(held.view(), a);
    ASSERT_EQ(held.empty(), a.empty());

    ShortText copy(held);
    EXPECT_EQ(copy, held);
    EXPECT_EQ(held.view(), a);
    ShortText moved(std::move(copy));
    EXPECT_EQ(moved.view(), a);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty and usable
    copy = "x";
    EXPECT_EQ(copy, "x");

    // Assignments between every pair of forms, self-assignment included.
    for (const std::string& b : texts) {
      ShortText target(b);
      target = held;
      EXPECT_EQ(target.view(), a);
      ShortText other(b);
      target = std::move(other);
      EXPECT_EQ(target.view(), b);
      EXPECT_TRUE(other.empty());  // NOLINT
      target = std::string_view(a);
      EXPECT_EQ(target.view(), a);
    }
    ShortText& same = held;
    held = same;
    held = std::move(same);
    EXPECT_EQ(held.view(), a);
    EXPECT_EQ(held.str(), a);
  }
}

TEST(ShortText, ComparesAsItsText) {
  const std::vector<std::string> ordered = {"", "0", text_of(23), text_of(23) + "0", "1", "10", "2", "9"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      const ShortText a(ordered[i]);
      const ShortText b(ordered[j]);
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a < b, i < j) << ordered[i] << " " << ordered[j];
      EXPECT_EQ(a == ordered[j], i == j);
      EXPECT_EQ(ordered[j] == a, i == j);
      EXPECT_EQ(a < std::string_view(ordered[j]), i < j);
      EXPECT_EQ(a == ordered[j].c_str(), i == j);
    }
  }
}

TEST(OptionalShortText, KeepsNoValueApartFromEveryTextThroughCopiesMovesAndAssignments) {
  std::vector<std::optional<std::string>> values = {std::nullopt};
  for (const std::size_t n : {0u, 1u, 23u, 24u, 300u}) values.emplace_back(text_of(n));
  for (const auto& a : values) {
    SCOPED_TRACE(a ? std::to_string(a->size()) : std::string("none"));
    const OptionalShortText held(a);
    ASSERT_EQ(held.has_value(), a.has_value());
    ASSERT_EQ(held == std::nullopt, !a.has_value());
    ASSERT_EQ(held, a);
    ASSERT_EQ(held.value_or("fallback"), a.value_or("fallback"));
    if (a) {
      EXPECT_EQ(held->view(), *a);
      EXPECT_EQ(held.value().str(), *a);
      EXPECT_EQ(held, std::string_view(*a));
    } else {
      EXPECT_THROW((void)held.value(), std::bad_optional_access);
      EXPECT_FALSE(held == std::string_view());  // no value is not the empty text
      EXPECT_FALSE(held.view());
    }

    OptionalShortText copy(held);
    EXPECT_EQ(copy, held);
    OptionalShortText moved(std::move(copy));
    EXPECT_EQ(moved, a);
    EXPECT_FALSE(copy.has_value());  // NOLINT: a moved-from optional text has no value
    for (const auto& b : values) {
      OptionalShortText target(b);
      EXPECT_EQ(target == held, a == b);
      target = held;
      EXPECT_EQ(target, a);
      OptionalShortText other(b);
      target = std::move(other);
      EXPECT_EQ(target, b);
      target = a;
      EXPECT_EQ(target, a);
      target = std::nullopt;
      EXPECT_FALSE(target.has_value());
      target = "x";
      EXPECT_EQ(target, "x");
    }
  }
}

}  // namespace
}  // namespace korvane::registers
