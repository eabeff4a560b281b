/*
 * Parses small 0/1 CSV texts into indicator data, renders one of them back, and compares the
 * message of each rejected text in full, so the wording is part of what is checked.
 */
#include "lca/indicator_csv.h"

#include <gtest/gtest.h>

namespace korvane::lca {
namespace {

TEST(IndicatorCsv, ReadsMissingCellsAndQuotedNames) {
  // Carriage returns are read but not written back, and an empty field is a missing cell: the
  // three rows hold (1, missing), (0, 1) and (missing, 0).
  auto data = parse_indicator_csv("a,\"b,c\"\r\n1,\r\n0,1\r\n,0\r\n", "in.csv");
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_EQ(data->item_names, (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(data->n_individuals, 3u);
  EXPECT_TRUE(data->is_missing(0, 1));
  EXPECT_TRUE(data->is_missing(2, 0));
  EXPECT_EQ(data->value(1, 1), 1);
  EXPECT_EQ(render_indicator_csv(*data), "a,\"b,c\"\n1,\n0,1\n,0\n");
}

TEST(IndicatorCsv, ErrorsNameFileLineAndColumn) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a,b\n1,0\n1,2\n", "in.csv: line 3: column 'b': expected 0, 1 or an empty field, found '2'"},
      {"a,b\n1,0\n1\n", "in.csv: line 3: 1 fields, the header has 2"},
      {"a,b\n1,0\n\n1,1\n", "in.csv: line 3: empty line inside the data"},
      {"", "in.csv: no header line"},
      {"a,b\n1,\n0,\n", "in.csv: invalid indicator data: invalid data: Column 'b' is 100% missing"},
  };
  for (const auto& [text, message] : cases) {
    auto data = parse_indicator_csv(text, "in.csv");
    ASSERT_FALSE(data) << text;
    EXPECT_EQ(data.error().to_string(), message);
  }
}

}  // namespace
}  // namespace korvane::lca
