#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lpr/held_records.h"

namespace korvane::lpr {
namespace {

using Texts = HeldRecords<std::string>;

// A sink filled by several threads, each taking rows in turn, keeping the
// rows `keep` says; its records in row order are "{tag}{row}".
template <class Keep>
std::unique_ptr<registers::UnorderedRecordSink<std::string>> filled_sink(const std::string& tag, std::uint64_t rows,
                                                                        Keep keep) {
  auto sink = std::make_unique<registers::UnorderedRecordSink<std::string>>();
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t chunk = t; chunk * 16 < rows; chunk += 4) {
        for (std::uint64_t row = chunk * 16; row < std::min(rows, chunk * 16 + 16); ++row) {
          if (keep(row)) {
            ASSERT_TRUE(sink->push(tag + std::to_string(row), row));
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  return sink;
}

// Parts of either kind (sinks filled out of order by several threads, lists,
// empty ones) read as one list: parts in order, a sink's records in row
// order; indexing, walking, copying and comparing agree.
TEST(HeldRecords, PartsReadAsOneListInOrder) {
  std::vector<RecordPart<std::string>> parts(5);
  parts[0].sink = filled_sink("a", 500, [](std::uint64_t r) { return r % 3 != 0; });
  parts[1].rows = {"list1", "list2"};
  parts[2].sink = filled_sink("empty", 0, [](std::uint64_t) { return true; });
  parts[3].sink = filled_sink("b", 300, [](std::uint64_t r) { return r % 7 == 2; });
  std::vector<std::string> expected;
  for (std::uint64_t r = 0; r < 500; ++r) {
    if (r % 3 != 0) expected.push_back("a" + std::to_string(r));
  }
  expected.insert(expected.end(), {"list1", "list2"});
  for (std::uint64_t r = 0; r < 300; ++r) {
    if (r % 7 == 2) expected.push_back("b" + std::to_string(r));
  }

  auto held = Texts::of_parts(std::move(parts));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*held)[i], expected[i]) << i;
  EXPECT_EQ(std::vector<std::string>(held->begin(), held->end()), expected);
  EXPECT_EQ(held->to_vector(), expected);
  EXPECT_TRUE(*held == expected);

  // A move keeps the places; a copy holds its own records.
  Texts moved = std::move(*held);
  EXPECT_TRUE(moved == expected);
  Texts copy = moved;
  copy[0] = "changed";
  EXPECT_EQ(moved[0], expected[0]);
  EXPECT_FALSE(copy == moved);
  std::reverse(copy.begin(), copy.end());
  EXPECT_EQ(copy[copy.size() - 1], "changed");
  EXPECT_EQ(copy[0], expected.back());

  // Records left out stay behind; the rest move out in order.
  Texts kept = copy;
  kept.keep_if([](const std::string& s) { return s.starts_with("b"); });
  std::vector<std::string> bs;
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    if (it->starts_with("b")) bs.push_back(*it);
  }
  EXPECT_TRUE(kept == bs);
  EXPECT_EQ(kept.take(), bs);
  EXPECT_TRUE(kept.empty());

  // Holders appended one after another read as one list; the records stay.
  Texts joined(std::vector<std::string>{"p"});
  Texts second = Texts::of_sink(filled_sink("s", 40, [](std::uint64_t r) { return r % 2 == 0; })).value();
  second.keep_if([](const std::string& s) { return s != "s4"; });
  const std::string* first_place = &second[0];
  joined.append(std::move(second));
  EXPECT_TRUE(second.empty());
  std::vector<std::string> appended{"p"};
  for (std::uint64_t r = 0; r < 40; r += 2) {
    if (r != 4) appended.push_back("s" + std::to_string(r));
  }
  EXPECT_TRUE(joined == appended);
  EXPECT_EQ(&joined[1], first_place);

  const Texts of_list(std::vector<std::string>{"x", "y"});
  EXPECT_TRUE(of_list == (std::vector<std::string>{"x", "y"}));
  moved.release();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(Texts::of_parts({})->empty());
}

// A sink that could not take a record fails the whole read, naming its part.
TEST(HeldRecords, PoisonedSinkNamesItsPart) {
  std::vector<RecordPart<std::string>> parts(3);
  parts[0].rows = {"a"};
  parts[1].sink = filled_sink("b", 10, [](std::uint64_t) { return true; });
  parts[2].sink = filled_sink("c", 10, [](std::uint64_t) { return true; });
  parts[2].sink->break_slot(0);
  const auto held = Texts::of_parts(std::move(parts));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), 2u);
}

}  // namespace
}  // namespace korvane::lpr
