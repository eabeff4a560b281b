#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "registers/record_sink.h"

namespace korvane::registers {
namespace {

TEST(UnorderedRecordSink, RoundRobinShardsAndRowOrder) {
  UnorderedRecordSink<int> sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 300; i += 6) ASSERT_TRUE(sink.push(i * 10, static_cast<std::uint64_t>(i)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sink.pushed(), 300u);
  std::map<std::size_t, int> by_count;
  for (std::size_t s = 0; s < kSinkShardCount; ++s) {
    sink.shards().inspect_shard(s, [&](const auto& list) { by_count[list.size()]++; });
  }
  EXPECT_EQ(by_count[2], 44);
  EXPECT_EQ(by_count[1], 212);
  const auto drained = sink.drain();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ((*drained)[i], i * 10);
}

TEST(UnorderedRecordSink, BrokenShardFailsPushAndDrain) {
  UnorderedRecordSink<std::string> sink;
  sink.shards().break_shard(1);
  EXPECT_TRUE(sink.push("a", 0));
  const auto failed = sink.push("b", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().shard, 1u);
  const auto drained = sink.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().shard, 1u);

  // A callback that throws while holding the lock breaks its shard.
  ShardedSink<std::vector<int>> shards;
  EXPECT_FALSE(shards.with_next_shard([](std::vector<int>&) { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(shards.drain_shards());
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

}  // namespace
}  // namespace korvane::registers
