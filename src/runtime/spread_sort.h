// Sorting millions of plain items whose order starts with an evenly spread
// 64-bit key (a hash): one pass on the worker pool spreads them over buckets
// by the key's top bits, keeping their order, and each bucket is then sorted
// on its own. The buckets are small and independent, so the whole sort
// scales with the pool, where a parallel comparison sort of the whole list
// spends most of its time in its first, widest partitioning steps.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "runtime/fill_array.h"

namespace korvane {

// Sorts `items` by `less`, which must order items by `key(item)` (an
// unsigned 64-bit value) before anything else. The result is the order
// `less` gives (items `less` holds equal keep no particular order).
template <class T, class Key, class Less>
void spread_sort(FillArray<T>& items, Key key, Less less) {
  const std::size_t n = items.size();
  constexpr std::size_t kSmall = std::size_t{1} << 16;
  if (n < kSmall) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  // About a hundred items a bucket, at most 2^16 buckets.
  const int bits = static_cast<int>(std::min<std::size_t>(16, std::bit_width(n / 128) - 1));
  const std::size_t buckets = std::size_t{1} << bits;
  const auto bucket_of = [&](const T& item) { return static_cast<std::size_t>(key(item) >> (64 - bits)); };
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // Each block counts its items per bucket; the counts become each block's
  // next place in every bucket, so the blocks scatter side by side and every
  // bucket keeps the items' order.
  std::vector<std::size_t> next(blocks * buckets, 0);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::size_t* count = next.data() + b * buckets;
    for (std::size_t i = b * kBlock, end = std::min(n, (b + 1) * kBlock); i < end; ++i) ++count[bucket_of(items[i])];
  });
  std::vector<std::size_t> start(buckets + 1, 0);
  std::size_t place = 0;
  for (std::size_t k = 0; k < buckets; ++k) {
    start[k] = place;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t count = next[b * buckets + k];
      next[b * buckets + k] = place;
      place += count;
    }
  }
  start[buckets] = place;
  FillArray<T> spread(n);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    std::size_t* at = next.data() + b * buckets;
    for (std::size_t i = b * kBlock, end = std::min(n, (b + 1) * kBlock); i < end; ++i) {
      spread.set(at[bucket_of(items[i])]++, items[i]);
    }
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, buckets, 64), [&](const auto& range) {
    for (std::size_t k = range.begin(); k < range.end(); ++k) {
      std::sort(spread.begin() + start[k], spread.begin() + start[k + 1], less);
    }
  });
  items = std::move(spread);
}

}  // namespace korvane
