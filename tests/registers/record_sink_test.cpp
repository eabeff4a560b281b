#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "columnar/csv.h"
#include "registers/read_errors.h"
#include "registers/record_sink.h"

namespace korvane::registers {
namespace {

// Files read at the same time, each by several workers taking chunks of rows
// in turn (as the SAS scan and the Parquet batch tasks do), with rows left
// out by a keep filter: each file drains in its own row order.
TEST(UnorderedRecordSink, ManyWorkersSeveralFilesDrainInRowOrder) {
  constexpr int kFiles = 3;
  constexpr std::uint64_t kRows = 20000;
  constexpr std::uint64_t kChunk = 37;
  const auto kept = [](int file, std::uint64_t row) { return (row * 7 + static_cast<std::uint64_t>(file)) % 5 != 0; };
  std::vector<UnorderedRecordSink<std::string>> sinks(kFiles);
  std::atomic<std::uint64_t> next_chunk[kFiles] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kFiles; ++k) {
        const int file = (t + k) % kFiles;
        for (;;) {
          const std::uint64_t first = next_chunk[file].fetch_add(1) * kChunk;
          if (first >= kRows) break;
          // Odd workers hand over a chunk back to front.
          for (std::uint64_t i = 0; i < kChunk && first + i < kRows; ++i) {
            const std::uint64_t row = t % 2 ? first + std::min(kChunk, kRows - first) - 1 - i : first + i;
            if (!kept(file, row)) continue;
            ASSERT_TRUE(sinks[file].push(std::to_string(file) + ":" + std::to_string(row), row));
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int file = 0; file < kFiles; ++file) {
    std::vector<std::string> expected;
    for (std::uint64_t row = 0; row < kRows; ++row) {
      if (kept(file, row)) expected.push_back(std::to_string(file) + ":" + std::to_string(row));
    }
    EXPECT_EQ(sinks[file].pushed(), expected.size());
    // The records in order where they lie, before they are drained.
    const auto places = sinks[file].ordered();
    ASSERT_TRUE(places);
    std::vector<std::string> in_place;
    for (const std::string* s : *places) in_place.push_back(*s);
    EXPECT_EQ(in_place, expected) << "file " << file;
    std::vector<std::string> consumed;
    if (file == 2) sinks[file].set_consumer([&](std::string&& s) { consumed.push_back(std::move(s)); });
    const auto drained = sinks[file].drain();
    ASSERT_TRUE(drained);
    EXPECT_EQ(file == 2 ? consumed : *drained, expected) << "file " << file;
    if (file == 2) {
      EXPECT_TRUE(drained->empty());
    }
  }
}

// More threads alive at once than the sink has slots: the rest share the
// locked slot, and nothing is lost or reordered.
TEST(UnorderedRecordSink, MoreThreadsThanSlots) {
  const std::size_t n = kSinkSlotCount + 12;
  UnorderedRecordSink<std::uint64_t> sink;
  std::mutex m;
  std::condition_variable cv;
  std::size_t arrived = 0;
  std::vector<std::size_t> slots(n);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      slots[t] = current_sink_slot();
      {
        std::unique_lock lock(m);
        if (++arrived == n) cv.notify_all();
        cv.wait(lock, [&] { return arrived == n; });
      }
      for (std::uint64_t row = t; row < 50 * n; row += n) ASSERT_TRUE(sink.push(row * 3, row));
    });
  }
  for (auto& th : threads) th.join();
  // Other threads of the process (the main thread, pool workers) may hold
  // slots as well: no two live threads share a slot of their own.
  EXPECT_GE(std::count(slots.begin(), slots.end(), kSinkSlotCount), 12);
  std::sort(slots.begin(), slots.end());
  const auto own_end = std::lower_bound(slots.begin(), slots.end(), kSinkSlotCount);
  EXPECT_EQ(std::adjacent_find(slots.begin(), own_end), own_end);
  const auto drained = sink.drain();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), 50 * n);
  for (std::uint64_t row = 0; row < 50 * n; ++row) ASSERT_EQ((*drained)[row], row * 3);
}

TEST(UnorderedRecordSink, BrokenSlotFailsPushAndDrain) {
  UnorderedRecordSink<std::string> sink;
  EXPECT_TRUE(sink.push("a", 0));
  const std::size_t own = current_sink_slot();
  sink.break_slot(own);
  const auto failed = sink.push("b", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().shard, own);
  const auto drained = sink.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().shard, own);
  const auto places = sink.ordered();
  ASSERT_FALSE(places);
  EXPECT_EQ(places.error().shard, own);

  // A callback that throws while holding the lock breaks its shard.
  ShardedSink<std::vector<int>> shards;
  EXPECT_FALSE(shards.with_own_shard([](std::vector<int>&) { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(shards.drain_shards());
}

// More threads at once than the count has stripes and than there are sink
// slots (the threads beyond them share one shard, under its lock): nothing
// added or folded is lost.
TEST(StripedCountAndShards, ManyThreadsAddAndFoldWithoutLoss) {
  constexpr int kThreads = static_cast<int>(kSinkSlotCount) + 12;  // the last ones share a slot
  constexpr int kEach = 3000;
  StripedCount count;
  ShardedSink<std::vector<int>> shards;
  std::latch all_started(kThreads);  // every thread alive before any takes a slot
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      all_started.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        count.fetch_add(1);
        ASSERT_TRUE(shards.with_own_shard([&](std::vector<int>& v) { v.push_back(t * kEach + i); }));
      }
      count.fetch_add(5);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.load(), std::uint64_t{kThreads} * (kEach + 5));
  count = 7;
  EXPECT_EQ(count.load(), 7u);

  const auto drained = shards.drain_shards();
  ASSERT_TRUE(drained);
  std::vector<int> all;
  for (const auto& v : *drained) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads} * kEach);
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i));
}

TEST(SkipBudget, Texts) {
  struct Case { std::uint64_t read, skipped; const char* error; };
  const Case cases[] = {
      {100, 50, nullptr},
      {101, 2, "too many skipped rows: 2 out of 101 (1.98%)"},
      {1000, 10, nullptr},
      {1000, 11, "too many skipped rows: 11 out of 1000 (1.10%)"},
      {0, 0, nullptr},
      {3, 1, "too many skipped rows: 1 out of 3 (33.33%)"},
  };
  for (const auto& c : cases) {
    SkipLog log;
    log.rows_read = c.read;
    log.rows_skipped = c.skipped;
    const auto got = check_skip_budget(log);
    if (c.read <= 100) {
      EXPECT_TRUE(got);
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      EXPECT_TRUE(got);
    }
  }
}

std::mutex g_logged_mutex;
std::vector<std::string> g_logged;
void capture(std::string_view target, std::string_view message) {
  std::lock_guard lock(g_logged_mutex);
  g_logged.push_back(std::string(target) + "|" + std::string(message));
}

TEST(SkipLog, LogsFirstTenThenEveryHundredth) {
  g_logged.clear();
  set_register_warning_handler(&capture);
  SkipLog log;
  for (int i = 0; i < 201; ++i) record_skipped_row_vnds(log, "bad row " + std::to_string(i));
  set_register_warning_handler(nullptr);
  EXPECT_EQ(log.rows_skipped.load(), 201u);
  ASSERT_EQ(g_logged.size(), 12u);  // reports 0-9, 100 and 200
  EXPECT_EQ(g_logged[0], "zuvade_zedazir_idezuv::engine|skipped malformed row in VNDS: bad row 0");
  EXPECT_EQ(g_logged[10], "zuvade_zedazir_idezuv::engine|skipped malformed row in VNDS: bad row 100");
  EXPECT_EQ(log.examples().size(), 3u);
  EXPECT_FALSE(skip_report_is_logged(10));
  EXPECT_FALSE(skip_report_is_logged(99));
  EXPECT_TRUE(skip_report_is_logged(100));
}

// A CSV file written with semicolons or tabs between its fields has a
// header of one column; the warning names the file and says what to do.
// A file of one real column, or of several, gives none.
TEST(CsvSeparator, AHeaderOfOneColumnHoldingAnotherSeparatorIsWarnedAbout) {
  struct Case {
    const char* text;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"PNR;KOEN;ALDER\n1;2;3\n",
       "t|bef.csv: the header line is one column holding semicolons; CSV files are read with commas between the "
       "fields: write the file with commas"},
      {"PNR\tKOEN\n1\t2\n",
       "t|bef.csv: the header line is one column holding tabs; CSV files are read with commas between the fields: "
       "write the file with commas"},
      {"\"PNR;KOEN\",ALDER\n", ""},
      {"PNR,KOEN\n1;2,3\n", ""},
      {"PNR\n1\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reader = columnar::CsvReader::from_string(c.text, "bef.csv");
    ASSERT_TRUE(reader);
    g_logged.clear();
    set_register_warning_handler(&capture);
    warn_if_not_comma_separated(*reader, "t");
    set_register_warning_handler(nullptr);
    if (*c.warning) {
      EXPECT_EQ(g_logged, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(g_logged.empty());
    }
  }
}

}  // namespace
}  // namespace korvane::registers
