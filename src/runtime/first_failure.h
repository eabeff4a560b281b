// The earliest failure among work items run side by side.
//
// Items are numbered in the order a serial run would take them. Once item k
// has failed, items after k may be left undone, while every item before k is
// still run: the earliest failing item is then always among those run, so
// the failure reported is the one a serial run reports, whatever the thread
// count and timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace korvane {

class FirstFailure {
 public:
  // True when item `i` can be left undone: an earlier item has failed.
  bool passed(std::uint64_t i) const { return i > first_.load(std::memory_order_relaxed); }
  // Notes that item `i` failed.
  void fail(std::uint64_t i) {
    std::uint64_t seen = first_.load(std::memory_order_relaxed);
    while (i < seen && !first_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<std::uint64_t> first_{std::numeric_limits<std::uint64_t>::max()};
};

}  // namespace korvane
