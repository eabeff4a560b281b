// The bucketed sort must give exactly the order of a plain sort, whatever
// the spread of its keys: evenly spread, many equal, all in one bucket, and
// lists on both sides of the size where it starts spreading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/spread_sort.h"

namespace korvane {
namespace {

struct Item {
  std::uint64_t key;
  std::uint32_t row;
  bool operator==(const Item&) const = default;
};

bool item_less(const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.row < b.row; }

TEST(SpreadSort, GivesThePlainSortOrder) {
  struct Case {
    std::string name;
    std::size_t size;
    std::function<std::uint64_t(std::mt19937_64&, std::size_t)> key;
  };
  const std::vector<Case> cases = {
      {"empty", 0, [](auto& g, std::size_t) { return g(); }},
      {"small, spread", 1000, [](auto& g, std::size_t) { return g(); }},
      {"just below the spreading size", (1u << 16) - 1, [](auto& g, std::size_t) { return g(); }},
      {"at the spreading size", 1u << 16, [](auto& g, std::size_t) { return g(); }},
      {"large, spread", 1'000'003, [](auto& g, std::size_t) { return g(); }},
      {"large, few distinct keys", 700'000, [](auto& g, std::size_t) { return g() % 50 * 0x0123456789abcdefull; }},
      {"large, one bucket", 300'000, [](auto& g, std::size_t) { return g() >> 20; }},
      {"large, all equal", 200'000, [](auto&, std::size_t) { return std::uint64_t{42}; }},
      {"large, descending", 500'000, [](auto&, std::size_t i) { return ~std::uint64_t{0} - i * 0x9e3779b97f4aull; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 g(7);
    std::vector<Item> expected(c.size);
    FillArray<Item> items(c.size);
    for (std::size_t i = 0; i < c.size; ++i) {
      expected[i] = {c.key(g, i), static_cast<std::uint32_t>(c.size - i)};
      items.set(i, expected[i]);
    }
    std::sort(expected.begin(), expected.end(), item_less);
    spread_sort(items, [](const Item& item) { return item.key; }, item_less);
    ASSERT_EQ(items.size(), expected.size());
    EXPECT_TRUE(std::equal(items.begin(), items.end(), expected.begin()));
  }
}

}  // namespace
}  // namespace korvane
