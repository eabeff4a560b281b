#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <limits>
#include <thread>
#include <vector>
#include <chrono>

#include "columnar/buffer.h"
#include "columnar/builder.h"
#include "columnar/cell.h"
#include "columnar/record_batch.h"
#include "memory_limit.h"
#include "runtime/huge_pages.h"

using namespace korvane::columnar;

TEST(Array, BuildersKeepValuesAndNulls) {
  Int32Builder b;
  b.reserve(4);
  b.append(1);
  b.append_null();
  b.append(-3);
  auto a = b.finish();
  ASSERT_EQ(a->length(), 3);
  EXPECT_EQ(a->null_count(), 1);
  EXPECT_EQ(a->value<std::int32_t>(0), 1);
  EXPECT_TRUE(a->is_null(1));
  EXPECT_EQ(a->value<std::int32_t>(2), -3);

  // A builder with no null keeps no validity bytes and can be reused.
  b.append(5);
  auto c = b.finish();
  EXPECT_EQ(c->null_count(), 0);
  EXPECT_EQ(c->validity(), nullptr);

  StringBuilder s;
  s.append("ab");
  s.append_null();
  s.append("");
  auto t = s.finish();
  EXPECT_EQ(t->string_value(0), "ab");
  EXPECT_TRUE(t->is_null(1));
  EXPECT_FALSE(t->is_null(2));
  EXPECT_EQ(t->string_value(2), "");

  StringBuilder large(true);
  large.append("xyz");
  EXPECT_EQ(large.finish()->type().id, TypeId::LargeUtf8);
}

TEST(Buffer, AppendKeepsEveryLengthExactly) {
  // Lengths across the short-copy steps, each from a source that ends where
  // the appended bytes end, after contents that must stay as they were.
  Buffer b;
  std::string want;
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string piece;
    for (std::size_t i = 0; i < n; ++i) piece.push_back(static_cast<char>('a' + (n * 7 + i) % 26));
    const auto source = std::make_unique<char[]>(n + 1);
    std::memcpy(source.get(), piece.data(), n);
    b.append(source.get(), n);
    want += piece;
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), want) << n;
  }
}

TEST(Buffer, SizesAroundEveryKindOfBlockKeepTheirBytes) {
  // Below the kept sizes, at and around the class steps, the mapped sizes
  // and past the largest class: the room covers the size asked for, every
  // byte written reads back, and growing keeps the contents.
  const std::size_t sizes[] = {1,       4079,     4080,     4081,      5100,          16383,
                               65519,   65520,    65521,    81904,     81905,         (std::size_t(1) << 20) + 1,
                               3 << 20, 7 << 20};
  for (const std::size_t n : sizes) {
    Buffer b(n);
    ASSERT_GE(b.capacity(), n) << n;
    for (std::size_t i = 0; i < n; ++i) b.data()[i] = static_cast<std::uint8_t>(i * 31 + n);
    b.resize(n + n / 2 + 70000);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(b.data()[i], static_cast<std::uint8_t>(i * 31 + n)) << n << " " << i;
  }
}

TEST(Buffer, AFreedBlockServesTheNextRequestOfAnyThread) {
  // Built on one thread and freed on another, as batches are: the block is
  // handed out again, whichever thread asks, instead of staying with the
  // thread that took it.
  const std::uint8_t* first = nullptr;
  std::thread([&] {
    auto taken = std::make_unique<Buffer>(std::size_t(3) << 20);
    first = taken->data();
    std::thread([b = std::move(taken)]() mutable { b.reset(); }).join();
  }).join();
  const std::uint8_t* again = nullptr;
  std::thread([&] {
    Buffer b(std::size_t(3) << 20);
    again = b.data();
  }).join();
  EXPECT_EQ(again, first);
}

TEST(Buffer, MemoryFreedOnOtherThreadsGoesBackOnceNoLongerAskedFor) {
  // Blocks of several sizes written on four threads and freed on another
  // (fewer bytes than the freed blocks kept for reuse may hold), then, once
  // they have not been asked for again for a while, handed back to the
  // system: the process does not keep what its batches once took.
  using korvane::testing::resident_bytes;
  const auto mib = [](std::size_t bytes) { return static_cast<long>(bytes >> 20); };
  if (resident_bytes() == 0) GTEST_SKIP() << "no /proc/self/statm";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer holds freed memory back";
#endif
  // Where huge pages are wanted, blocks below the size that takes them come
  // from the C library, which keeps what it likes of them: the blocks are
  // then of the sizes mapped from the system, fewer of them.
  const bool large = korvane::huge_pages_wanted();
  const std::size_t first_size = large ? korvane::kHugePageAdviceMin : std::size_t(5) << 17;
  std::vector<std::unique_ptr<Buffer>> blocks(large ? 12 : 64);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < blocks.size(); i += 4) {
        blocks[i] = std::make_unique<Buffer>(first_size + i * 4096);
        std::memset(blocks[i]->data(), 1, blocks[i]->size());
      }
    });
  }
  for (auto& t : threads) t.join();
  const long full = mib(resident_bytes());
  std::thread([&] { blocks.clear(); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Buffer(std::size_t(1) << 16);  // the next request looks for blocks no longer asked for
  const long after = mib(resident_bytes());
  EXPECT_LT(after, full - 32) << "resident " << full << " MiB with the blocks, " << after << " MiB after";
}

TEST(Buffer, FreedBlocksKeptForReuseMakeRoomWhenMemoryRunsShort) {
  // 32 MiB of freed blocks are kept for reuse; then a block of another size
  // needs more room than the address space has left: the kept blocks go back
  // and the block is taken, instead of the request failing.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's memory does not fit an address-space limit";
#endif
  const int status = korvane::testing::run_with_memory_limit(std::size_t(48) << 20, [] {
    {
      std::vector<Buffer> blocks;
      for (int i = 0; i < 8; ++i) blocks.emplace_back(std::size_t(4) << 20);
    }
    Buffer large(std::size_t(24) << 20);
    std::memset(large.data(), 1, large.size());
    return large.capacity() >= (std::size_t(24) << 20);
  });
  EXPECT_EQ(status, 0);
}

TEST(Buffer, MemoryInUseAndItsPeakFollowTheBuffersHeldAcrossThreads) {
  // Blocks of every kind (below the kept sizes, kept, mapped) taken on four
  // threads and freed on another: the peak counts them all at once, what is
  // in use falls back when they go (into the cache of kept blocks or not),
  // and a reset peak starts from what is in use then.
  const std::size_t sizes[] = {100, 5000, std::size_t(1) << 20, std::size_t(5) << 20};
  const BufferMemory before = buffer_memory();
  reset_buffer_peak();
  EXPECT_EQ(buffer_memory().peak, before.in_use);
  std::vector<std::unique_ptr<Buffer>> blocks(4 * std::size(sizes));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < blocks.size(); i += 4) blocks[i] = std::make_unique<Buffer>(sizes[i % std::size(sizes)]);
    });
  }
  for (auto& t : threads) t.join();
  std::size_t held = 0;
  for (const auto& b : blocks) held += b->capacity();
  const BufferMemory full = buffer_memory();
  EXPECT_GE(full.in_use, before.in_use + held);
  EXPECT_LE(full.in_use, before.in_use + held + blocks.size() * 64);
  EXPECT_GE(full.peak, full.in_use);
  std::thread([&] { blocks.clear(); }).join();
  const BufferMemory after = buffer_memory();
  EXPECT_EQ(after.in_use, before.in_use);
  EXPECT_EQ(after.peak, full.peak);
  reset_buffer_peak();
  EXPECT_EQ(buffer_memory().peak, before.in_use);
}

TEST(Array, NullCountIsTheZeroValidityBytesAtEveryLengthAndOffset) {
  // Lengths around the eight-byte steps, any non-zero byte meaning valid.
  const std::uint8_t pattern[] = {1, 0, 0, 2, 1, 0xFF, 0, 1, 0x80, 1, 1, 0, 0x7F, 1, 0, 0, 0, 1, 1, 0x01, 0, 0x10, 1};
  constexpr std::int64_t n = sizeof pattern;
  auto validity = std::make_shared<Buffer>(static_cast<std::size_t>(n));
  std::memcpy(validity->data(), pattern, sizeof pattern);
  auto values = std::make_shared<Buffer>(static_cast<std::size_t>(n) * 4);
  const ArrayPtr whole = Array::make(DataType::int32(), n, validity, values);
  const auto zeros = [&](std::int64_t from, std::int64_t length) {
    return std::count(pattern + from, pattern + from + length, 0);
  };
  EXPECT_EQ(whole->null_count(), zeros(0, n));
  for (std::int64_t length = 0; length <= n; ++length) {
    EXPECT_EQ(Array::make(DataType::int32(), length, validity, values)->null_count(), zeros(0, length)) << length;
    for (std::int64_t from = 0; from + length <= n; ++from) {
      EXPECT_EQ(whole->slice(from, length)->null_count(), zeros(from, length)) << from << "+" << length;
    }
  }
}

TEST(Array, SlicesAndConcatenation) {
  StringBuilder s;
  for (int i = 0; i < 10; ++i) {
    if (i % 3 == 0) s.append_null(); else s.append(std::to_string(i));
  }
  auto a = s.finish();
  auto sl = a->slice(2, 5);  // rows 2..6: "2", null, "4", "5", null
  EXPECT_EQ(sl->length(), 5);
  EXPECT_EQ(sl->null_count(), 2);
  EXPECT_EQ(sl->string_value(0), "2");
  EXPECT_TRUE(sl->is_null(1));
  ArrayPtr parts[] = {a->slice(0, 2), a->slice(2, 8)};
  EXPECT_TRUE(arrays_equal(*concatenate(parts), *a));

  ListUtf8Builder lb;
  lb.start_list();
  lb.append_item("a");
  lb.append_null_item();
  lb.append_null();
  lb.start_list();
  auto l = lb.finish();
  ASSERT_EQ(l->length(), 3);
  EXPECT_EQ(l->list_length(0), 2);
  EXPECT_TRUE(l->is_null(1));
  EXPECT_EQ(l->list_length(2), 0);
  EXPECT_EQ(format_cell(*l, 0), R"(["a",null])");
  EXPECT_EQ(format_cell(*l->slice(2, 1), 0), "[]");
  ArrayPtr lparts[] = {l->slice(0, 1), l->slice(1, 2)};
  EXPECT_TRUE(arrays_equal(*concatenate(lparts), *l));
}

TEST(Array, CanonicalCellText) {
  struct Case {
    ArrayPtr array;
    std::string text;
  };
  auto one = [](auto builder, auto v) {
    builder.append(v);
    return builder.finish();
  };
  TimestampBuilder ms(TimeUnit::Milli), us(TimeUnit::Micro), ns(TimeUnit::Nano), sec(TimeUnit::Second);
  const Case cases[] = {
      {one(BooleanBuilder(), true), "true"},
      {one(BooleanBuilder(), false), "false"},
      {one(Int64Builder(), std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {one(UInt64Builder(), std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {one(Float64Builder(), 0.1), "0.1"},
      {one(Float64Builder(), 1e21), "1000000000000000000000"},
      {one(Float32Builder(), 0.1f), "0.1"},
      {one(Date32Builder(), 0), "1970-01-01"},
      {one(Date32Builder(), -1), "1969-12-31"},
      {one(Date32Builder(), 11016), "2000-02-29"},
      {one(Date64Builder(), std::int64_t{-1}), "1969-12-31"},
      {one(TimestampBuilder(TimeUnit::Milli), std::int64_t{-1}), "1969-12-31T23:59:59.999"},
      {one(TimestampBuilder(TimeUnit::Second), std::int64_t{86399}), "1970-01-01T23:59:59"},
      {one(TimestampBuilder(TimeUnit::Micro), std::int64_t{1}), "1970-01-01T00:00:00.000001"},
      {one(TimestampBuilder(TimeUnit::Nano), std::int64_t{1500000000}), "1970-01-01T00:00:01.500000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_cell(*c.array, 0), c.text) << c.array->type().name();
  Int32Builder nb;
  nb.append_null();
  EXPECT_EQ(format_cell(*nb.finish(), 0), "");
}

TEST(Array, CalendarRoundTrips) {
  for (std::int64_t d : {-719468LL, -1LL, 0LL, 59LL, 10957LL, 2932896LL}) {
    CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
  EXPECT_TRUE(valid_civil(2000, 2, 29));
  EXPECT_FALSE(valid_civil(1900, 2, 29));
  EXPECT_FALSE(valid_civil(2015, 13, 1));
}

TEST(RecordBatch, ChecksColumnsAgainstSchema) {
  auto schema = make_schema({{"a", DataType::int32(), false, {}}, {"b", DataType::utf8(), true, {}}});
  Int32Builder a;
  a.append(1);
  a.append(2);
  StringBuilder b;
  b.append("x");
  b.append_null();
  auto ok = RecordBatch::make(schema, {a.finish(), b.finish()});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->num_rows(), 2);
  EXPECT_EQ(ok->column_by_name("b")->string_value(0), "x");
  EXPECT_EQ(ok->column_by_name("c"), nullptr);
  EXPECT_EQ(ok->slice(1, 5).num_rows(), 1);

  a.append_null();
  b.append("y");
  auto nulls = RecordBatch::make(schema, {a.finish(), b.finish()});
  ASSERT_FALSE(nulls);
  EXPECT_NE(nulls.error().message().find("not nullable"), std::string::npos);

  Int32Builder short_col;
  StringBuilder c2;
  c2.append("y");
  EXPECT_FALSE(RecordBatch::make(schema, {short_col.finish(), c2.finish()}));
  EXPECT_FALSE(RecordBatch::make(schema, {c2.finish()}));
}
