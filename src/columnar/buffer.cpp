#include "columnar/buffer.h"

#include <array>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvane::columnar::detail {
namespace {

constexpr int kMinShift = 16;  // 64 KiB
constexpr int kMaxShift = 30;  // 1 GiB
// Freed blocks kept for reuse, in bytes at most. Decoding reuses the same
// few sizes batch after batch, so a small cache serves nearly every request;
// a large one only holds memory of sizes no longer asked for.
constexpr std::size_t kMaxCached = std::size_t(48) << 20;
// A block larger than this is returned at once: one such block would crowd
// out the many smaller ones a batch needs.
constexpr std::size_t kMaxCachedBlock = kMaxCached / 4;

struct Cache {
  std::mutex mutex;
  std::array<std::vector<void*>, kMaxShift + 1> free;
  // When each size was last asked for (a count of requests), so that a full
  // cache gives up the sizes that have gone out of use first.
  std::array<std::uint64_t, kMaxShift + 1> last_request{};
  std::uint64_t requests = 0;
  std::size_t cached = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: buffers may outlive static teardown
  return *c;
}

int shift_for(std::size_t bytes) { return static_cast<int>(std::bit_width(bytes - 1)); }

// The cached size asked for longest ago, other than `keep`; -1 when none is
// older than `keep`.
int stalest_other(const Cache& c, int keep) {
  int found = -1;
  for (int s = kMinShift; s <= kMaxShift; ++s) {
    if (s == keep || c.free[static_cast<std::size_t>(s)].empty()) continue;
    if (c.last_request[static_cast<std::size_t>(s)] >= c.last_request[static_cast<std::size_t>(keep)]) continue;
    if (found < 0 || c.last_request[static_cast<std::size_t>(s)] < c.last_request[static_cast<std::size_t>(found)]) {
      found = s;
    }
  }
  return found;
}

}  // namespace

void* buffer_allocate(std::size_t& capacity) {
  if (capacity < (std::size_t(1) << kMinShift) || capacity > (std::size_t(1) << kMaxShift)) {
    void* p = std::malloc(capacity);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const int shift = shift_for(capacity);
  capacity = std::size_t(1) << shift;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.last_request[static_cast<std::size_t>(shift)] = ++c.requests;
    auto& list = c.free[static_cast<std::size_t>(shift)];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      c.cached -= capacity;
      return p;
    }
  }
  void* p = std::malloc(capacity);
  if (!p) throw std::bad_alloc();
  return p;
}

void buffer_release(void* p, std::size_t capacity) {
  if (capacity >= (std::size_t(1) << kMinShift) && capacity <= kMaxCachedBlock && std::has_single_bit(capacity)) {
    const int shift = shift_for(capacity);
    // Blocks of sizes gone out of use make room; they are freed outside the lock.
    std::array<void*, 64> evicted;
    std::size_t evicted_count = 0;
    bool kept = false;
    {
      Cache& c = cache();
      std::lock_guard lock(c.mutex);
      while (c.cached + capacity > kMaxCached && evicted_count < evicted.size()) {
        const int stale = stalest_other(c, shift);
        if (stale < 0) break;
        auto& list = c.free[static_cast<std::size_t>(stale)];
        evicted[evicted_count++] = list.back();
        list.pop_back();
        c.cached -= std::size_t(1) << stale;
      }
      if (c.cached + capacity <= kMaxCached) {
        c.free[static_cast<std::size_t>(shift)].push_back(p);
        c.cached += capacity;
        kept = true;
      }
    }
    for (std::size_t i = 0; i < evicted_count; ++i) std::free(evicted[i]);
    if (kept) return;
  }
  std::free(p);
}

}  // namespace korvane::columnar::detail
