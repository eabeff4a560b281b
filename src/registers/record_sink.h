// Record sinks and skip bookkeeping of one register file read.
//
// Many threads decode one file at once (SAS7BDAT scan workers, Parquet batch
// tasks) and push the records they keep into the file's sink. Each thread
// appends to a slot of its own, without a lock or a shared counter. Every
// record carries the ordinal of the row it came from; draining merges the
// slots into row order, so what leaves the reading path does not depend on
// the thread count or timing. ShardedSink (locked shards, one per thread)
// serves callers that fold rows into per-shard content instead.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/huge_pages.h"

namespace korvane::registers {

inline constexpr std::size_t kSinkShardCount = 256;
inline constexpr std::string_view kSinkPoisonedDetail = "unordered record sink mutex poisoned";
inline constexpr std::string_view kSasSinkPoisoned = "sas_sink_poisoned";
inline constexpr std::string_view kParquetSinkPoisoned = "parquet_sink_poisoned";

// A shard whose lock holder failed while holding it. The reader turns it into
// the register error with field "sas_sink_poisoned" or "parquet_sink_poisoned".
struct SinkPoisoned {
  std::size_t shard = 0;
};

// The slot of the calling thread in every UnorderedRecordSink: the lowest
// number no other live thread holds, taken at the thread's first push and
// given back when the thread ends. Two threads running at once never share a
// slot below kSinkSlotCount, so a thread appends to its own slot without a lock.
inline constexpr std::size_t kSinkSlotCount = 128;
std::size_t acquire_sink_slot();
void release_sink_slot(std::size_t slot);

namespace detail {
struct SinkSlotHolder {
  std::size_t slot;
  SinkSlotHolder() : slot(acquire_sink_slot()) {}
  ~SinkSlotHolder() { release_sink_slot(slot); }
  SinkSlotHolder(const SinkSlotHolder&) = delete;
  SinkSlotHolder& operator=(const SinkSlotHolder&) = delete;
};
inline thread_local SinkSlotHolder t_sink_slot;
}  // namespace detail

// The calling thread's slot (kSinkSlotCount or more: the shared, locked slot).
inline std::size_t current_sink_slot() { return detail::t_sink_slot.slot; }

// 256 locked shards of `Content`; each thread folds into the shard of its
// sink slot, so threads running at once never wait for each other's lock and
// each keeps its shard's content in its own cache. A shard is broken when an
// exception leaves a `with_own_shard` callback; a broken shard is reported,
// never repaired.
template <class Content>
class ShardedSink {
 public:
  ShardedSink() = default;
  ShardedSink(const ShardedSink&) = delete;
  ShardedSink& operator=(const ShardedSink&) = delete;

  // Locks the calling thread's shard and calls `fn(content)`.
  template <class Fn>
  std::expected<void, SinkPoisoned> with_own_shard(Fn&& fn) {
    const std::size_t i = current_sink_slot() % kSinkShardCount;
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mutex);
    if (shard.broken) return std::unexpected(SinkPoisoned{i});
    try {
      fn(shard.content);
    } catch (...) {
      shard.broken = true;
      return std::unexpected(SinkPoisoned{i});
    }
    return {};
  }

  // Takes every shard's content, shard 0 to 255; call after every producer
  // has finished.
  std::expected<std::vector<Content>, SinkPoisoned> drain_shards() {
    std::vector<Content> out;
    out.reserve(kSinkShardCount);
    for (std::size_t s = 0; s < kSinkShardCount; ++s) {
      std::lock_guard lock(shards_[s].mutex);
      if (shards_[s].broken) return std::unexpected(SinkPoisoned{s});
      out.push_back(std::move(shards_[s].content));
      shards_[s].content = Content{};
    }
    return out;
  }

  // Marks a shard broken, as if its holder had failed (for failure tests).
  void break_shard(std::size_t shard) {
    std::lock_guard lock(shards_[shard % kSinkShardCount].mutex);
    shards_[shard % kSinkShardCount].broken = true;
  }

  // Reads a shard's content without taking it (tests and diagnostics).
  template <class Fn>
  void inspect_shard(std::size_t shard, Fn&& fn) {
    std::lock_guard lock(shards_[shard].mutex);
    fn(std::as_const(shards_[shard].content));
  }

 private:
  // A cache line of its own, so that threads folding into neighbouring
  // shards do not write to one line.
  struct alignas(64) Shard {
    std::mutex mutex;
    bool broken = false;
    Content content{};
  };
  std::array<Shard, kSinkShardCount> shards_;
};

// A record with the ordinal of its source row in the file.
template <class T>
struct RowRecord {
  std::uint64_t row = 0;
  T record;
  RowRecord() = default;
  RowRecord(std::uint64_t r, T&& value) : row(r), record(std::move(value)) {}
  RowRecord(std::uint64_t r, const T& value) : row(r), record(value) {}
};

// A list that grows in fixed segments, so records are never moved as it grows.
template <class T>
class SegmentedList {
 public:
  static constexpr std::size_t kSegment = 256;
  void push_back(T value) { emplace_back(std::move(value)); }
  // Constructs the value in place.
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (segments_.empty() || segments_.back().size() == kSegment) {
      segments_.emplace_back();
      segments_.back().reserve(kSegment);
    }
    segments_.back().emplace_back(std::forward<Args>(args)...);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return segments_[i / kSegment][i % kSegment]; }
  const T& operator[](std::size_t i) const { return segments_[i / kSegment][i % kSegment]; }

 private:
  std::vector<std::vector<T>> segments_;
  std::size_t size_ = 0;
};

// The record sink of one register file read. Each thread appends to its own
// slot; threads beyond kSinkSlotCount share one locked slot. Every record
// keeps the ordinal of its row, and draining merges the slots' records into
// row order, so what leaves the reading path does not depend on the thread
// count or timing.
template <class T>
class UnorderedRecordSink {
 public:
  using List = SegmentedList<RowRecord<T>>;

  UnorderedRecordSink() : slots_(new Slot[kSinkSlotCount + 1]) {}
  UnorderedRecordSink(const UnorderedRecordSink&) = delete;
  UnorderedRecordSink& operator=(const UnorderedRecordSink&) = delete;

  // Appends `record` from row `row` to the calling thread's slot.
  std::expected<void, SinkPoisoned> push(T&& record, std::uint64_t row) {
    return append(row, [&](List& list) { list.emplace_back(row, std::move(record)); });
  }
  std::expected<void, SinkPoisoned> push(const T& record, std::uint64_t row) {
    return append(row, [&](List& list) { list.emplace_back(row, record); });
  }

  // Every record, in source row order. Each row gives at most one record, so
  // the order does not depend on which thread pushed what. Each slot holds
  // runs of rising rows (a worker reads its rows in file order); the runs are
  // merged, and records are moved once, straight from their slot into the
  // result. Call after every producer has finished.
  std::expected<std::vector<T>, SinkPoisoned> drain() {
    for (std::size_t s = 0; s <= kSinkSlotCount; ++s) {
      if (slots_[s].broken) return std::unexpected(SinkPoisoned{s});
    }
    std::vector<T> out;
    if (!consumer_) {
      // The records are moved in one at a time: the list's pages are written
      // once on the pool first, so that the first touch of each does not
      // fall on this thread.
      const std::size_t total = static_cast<std::size_t>(pushed());
      out.reserve(total);
      prefault_pages(out.data(), total * sizeof(T));
    }
    auto merged = in_row_order([&](T& record) {
      if (consumer_) {
        // Handed over one by one: the records are never gathered into one list.
        consumer_(std::move(record));
      } else {
        out.push_back(std::move(record));
      }
    });
    if (!merged) return std::unexpected(merged.error());
    for (std::size_t s = 0; s <= kSinkSlotCount; ++s) {
      slots_[s].list = List{};
      slots_[s].run_starts = {};
    }
    return out;
  }

  // Every record, in source row order as drain() gives them, left where it
  // is: the places stay valid while the sink lives and nothing is pushed.
  // Call after every producer has finished.
  std::expected<std::vector<T*>, SinkPoisoned> ordered() {
    std::vector<T*> out;
    out.reserve(static_cast<std::size_t>(pushed()));
    auto merged = in_row_order([&](T& record) { out.push_back(&record); });
    if (!merged) return std::unexpected(merged.error());
    return out;
  }

  // With a consumer, drain() hands every record to it in row order and
  // returns an empty list.
  void set_consumer(std::function<void(T&&)> consumer) { consumer_ = std::move(consumer); }

  // Records pushed so far (call when no thread is pushing).
  std::uint64_t pushed() const {
    std::uint64_t n = 0;
    for (std::size_t s = 0; s <= kSinkSlotCount; ++s) n += slots_[s].list.size();
    return n;
  }

  // Marks a slot broken, as if an append to it had failed (for failure tests).
  void break_slot(std::size_t slot) { slots_[std::min(slot, kSinkSlotCount)].broken = true; }

 private:
  // Calls `emit` on every record in row order: the slots' runs of rising
  // rows merged, a run's rows up to the next run's first row in one stretch.
  template <class Emit>
  std::expected<void, SinkPoisoned> in_row_order(Emit&& emit) {
    struct Run {
      List* list;
      std::size_t at;
      std::size_t end;
    };
    std::vector<Run> runs;
    for (std::size_t s = 0; s <= kSinkSlotCount; ++s) {
      Slot& slot = slots_[s];
      if (slot.broken) return std::unexpected(SinkPoisoned{s});
      if (slot.list.empty()) continue;
      std::size_t begin = 0;
      for (const std::size_t start : slot.run_starts) {
        runs.push_back(Run{&slot.list, begin, start});
        begin = start;
      }
      runs.push_back(Run{&slot.list, begin, slot.list.size()});
    }
    // Min-heap of (first row not yet taken, run).
    using Head = std::pair<std::uint64_t, std::size_t>;
    std::vector<Head> heap;
    heap.reserve(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) heap.emplace_back((*runs[r].list)[runs[r].at].row, r);
    const auto later = [](const Head& a, const Head& b) { return a > b; };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const std::size_t r = heap.back().second;
      heap.pop_back();
      Run& run = runs[r];
      List& list = *run.list;
      if (heap.empty()) {
        for (; run.at < run.end; ++run.at) emit(list[run.at].record);
        continue;
      }
      const std::uint64_t bound = heap.front().first;
      for (; run.at < run.end && list[run.at].row <= bound; ++run.at) {
        if (list[run.at].row == bound && r > heap.front().second) break;
        emit(list[run.at].record);
      }
      if (run.at < run.end) {
        heap.emplace_back(list[run.at].row, r);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    return {};
  }

  struct alignas(64) Slot {
    List list;
    // Where each run after the first starts: a row lower than the one before.
    std::vector<std::size_t> run_starts;
    std::uint64_t last_row = 0;
    bool broken = false;
  };

  template <class Fn>
  std::expected<void, SinkPoisoned> append_to(std::size_t s, std::uint64_t row, Fn&& fn) {
    Slot& slot = slots_[s];
    if (slot.broken) return std::unexpected(SinkPoisoned{s});
    try {
      const std::size_t at = slot.list.size();
      if (at != 0 && row < slot.last_row) {
        slot.run_starts.push_back(at);
        try {
          fn(slot.list);
        } catch (...) {
          slot.run_starts.pop_back();
          throw;
        }
      } else {
        fn(slot.list);
      }
      slot.last_row = row;
    } catch (...) {
      slot.broken = true;
      return std::unexpected(SinkPoisoned{s});
    }
    return {};
  }

  template <class Fn>
  std::expected<void, SinkPoisoned> append(std::uint64_t row, Fn&& fn) {
    const std::size_t s = current_sink_slot();
    if (s < kSinkSlotCount) return append_to(s, row, fn);
    std::lock_guard lock(shared_mutex_);
    return append_to(kSinkSlotCount, row, fn);
  }

  std::unique_ptr<Slot[]> slots_;
  std::mutex shared_mutex_;
  std::function<void(T&&)> consumer_;
};

// A count that many threads add to at once, one add per row: each thread
// adds to a stripe of its own (chosen by its sink slot), so that the adds do
// not all fight over one cache line; reading sums the stripes.
class StripedCount {
 public:
  StripedCount() = default;
  StripedCount(const StripedCount&) = delete;
  StripedCount& operator=(const StripedCount&) = delete;

  void fetch_add(std::uint64_t n) {
    stripes_[current_sink_slot() % kStripes].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t load() const {
    std::uint64_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.value.load(std::memory_order_relaxed);
    return sum;
  }
  // Sets the count (no other thread may add meanwhile).
  StripedCount& operator=(std::uint64_t value) {
    for (Stripe& s : stripes_) s.value.store(0, std::memory_order_relaxed);
    stripes_[0].value.store(value, std::memory_order_relaxed);
    return *this;
  }

 private:
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Stripe, kStripes> stripes_;
};

// Skip counters of one register file read.
struct SkipLog {
  StripedCount rows_read;
  std::atomic<std::uint64_t> rows_skipped{0};
  std::atomic<std::uint64_t> skip_reports{0};
  double max_skip_ratio = 0.01;
  bool strict = false;

  // Up to three display texts of skipped rows, for the read's summary.
  std::vector<std::string> examples() const;
  void add_example(std::string text);

 private:
  mutable std::mutex examples_mutex_;
  std::vector<std::string> examples_;
};

// The budget error: "too many skipped rows: {skipped} out of {read} ({percent:.2}%)".
struct SkipBudgetExceeded {
  std::uint64_t skipped = 0;
  std::uint64_t read = 0;
  std::string message() const;
};

// Whether the skip report numbered `n` (from 0) is logged: the first ten,
// then every hundredth.
inline bool skip_report_is_logged(std::uint64_t n) { return n < 10 || n % 100 == 0; }

// Counts a skipped row of `register_name` and logs
// "skipped malformed row in {register}: {error}" when its turn comes.
void record_skipped_row(SkipLog& log, std::string_view register_name, std::string_view error_display);
inline void record_skipped_row_dod(SkipLog& l, std::string_view e) { record_skipped_row(l, "DOD", e); }
inline void record_skipped_row_vnds(SkipLog& l, std::string_view e) { record_skipped_row(l, "VNDS", e); }
inline void record_skipped_row_dodsaars(SkipLog& l, std::string_view e) { record_skipped_row(l, "DODSAARS", e); }
inline void record_skipped_row_dodsaasg(SkipLog& l, std::string_view e) { record_skipped_row(l, "DODSAASG", e); }
inline void record_skipped_row_mfr(SkipLog& l, std::string_view e) { record_skipped_row(l, "MFR", e); }
inline void record_skipped_row_bef(SkipLog& l, std::string_view e) { record_skipped_row(l, "BEF", e); }

// More than 100 rows read and more than max_skip_ratio of them skipped fails.
std::expected<void, SkipBudgetExceeded> check_skip_budget(const SkipLog& log);

// Where warnings of the register decoders go: the process's log by default;
// tests may capture them.
using RegisterWarningHandler = void (*)(std::string_view target, std::string_view message);
void set_register_warning_handler(RegisterWarningHandler handler);
void emit_register_warning(std::string_view target, std::string_view message);

}  // namespace korvane::registers
