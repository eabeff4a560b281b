#include "lca/method/data.h"

#include <gtest/gtest.h>

namespace korvane::lca {
namespace {

using Col = LcaColumn;
constexpr auto M = std::nullopt;

Col col(std::initializer_list<std::optional<std::uint8_t>> cells) { return Col(cells); }

struct BuildCase {
  const char* label;
  std::vector<std::pair<std::string, Col>> columns;
  std::vector<std::string> ids;
  const char* message;  // nullptr: success
};

TEST(LcaData, FromColumnsChecksInOrder) {
  const std::vector<BuildCase> cases = {
      {"no columns", {}, {}, "no columns provided"},
      {"zero-length columns", {{"a", {}}, {"b", {}}}, {}, "Column 'a' is 100% missing"},
      {"ids checked first", {{"a", col({1, 0})}, {"b", col({1})}}, {"p1", "p2", "p3"},
       "ID count (3) does not match individual count (2)"},
      {"missing column before long column",
       {{"a", col({1, 0, 1})}, {"b", col({M, M, M})}, {"c", col({1, 0, 1, 1})}},
       {},
       "Column 'b' is 100% missing"},
      {"length message", {{"a", col({1, 0, 1})}, {"c", col({1, 0, 1, 1})}}, {}, "Column 'c' has length 4, expected 3"},
      {"missing wins over a bad value",
       {{"a", col({1, 0, 1, 2})}, {"b", col({M, M, M, M})}},
       {},
       "Column 'b' is 100% missing"},
      {"bad value", {{"a", col({1, 0, 1, 2})}, {"b", col({1, 1, 1, 1})}}, {}, "Invalid indicator value 2 in column 'a' at row 3"},
      {"valid", {{"a", col({1, M, 0})}, {"b", col({1, 1, 0})}}, {"p1", "p2", "p3"}, nullptr},
  };
  for (const auto& c : cases) {
    auto data = data::from_columns(c.columns, c.ids);
    if (c.message == nullptr) {
      ASSERT_TRUE(data) << c.label;
      continue;
    }
    ASSERT_FALSE(data) << c.label;
    EXPECT_EQ(data.error().kind, LcaErrorKind::InvalidData) << c.label;
    EXPECT_EQ(data.error().display(), std::string("invalid data: ") + c.message) << c.label;
  }
}

TEST(LcaData, CellsBitmapIdsAndPrevalence) {
  auto data = data::from_columns({{"a", col({1, 1, 0, 1, M, M})}, {"b", col({0, M, 0, 0, 0, 1})}}, {}).value();
  EXPECT_EQ(data.n_individuals, 6u);
  EXPECT_EQ(data.n_items, 2u);
  EXPECT_FALSE(data.ids.has_value());
  // Both encodings: 255 and the bit i * P + j.
  EXPECT_EQ(data.values[4 * 2 + 0], 255);
  EXPECT_TRUE(data.is_missing(4, 0));
  EXPECT_TRUE(data.is_missing(1, 1));
  EXPECT_EQ(data.missing[0], (1ull << 3) | (1ull << 8) | (1ull << 10));
  EXPECT_EQ(data.prevalences(), (std::vector<double>{0.75, 0.2}));
  EXPECT_EQ(data.item_names, (std::vector<std::string>{"a", "b"}));
}

TEST(LcaError, Displays) {
  EXPECT_EQ(LcaError::no_convergence(500).display(), "no restart converged within max_iter (500) iterations");
  EXPECT_EQ(LcaError::invalid_class_count(0).display(), "n_classes must be >= 1, got 0");
  EXPECT_EQ(LcaError::numerical_instability("Empty class detected").display(),
            "numerical instability: Empty class detected");
  EXPECT_EQ(LcaError::io("out/x.csv", "disk full").display(), "I/O error writing out/x.csv: disk full");
}

}  // namespace
}  // namespace korvane::lca
