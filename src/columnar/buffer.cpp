#include "columnar/buffer.h"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define KORVANE_MAPPED_BLOCKS 1
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/huge_pages.h"

namespace korvane::columnar::detail {
namespace {

// Blocks from 4 KiB to 1 GiB come in size classes a quarter of a power of
// two apart and are kept for reuse when freed, by any thread; from 64 KiB on
// (from 4 MiB on where small page faults are dear, see min_mapped) they are
// mapped from the system. Smaller and larger ones go straight to the C
// library.
//
// Batches are built on one thread and freed on another. Through a per-thread
// allocator, memory freed that way stays with the thread that took it until
// that thread asks for the same size again, so a run that reads one file
// after another would hold more and more of it. Kept here, it serves the next
// request of any thread, and a block no longer asked for goes back to the
// system whichever thread freed it.
constexpr int kMinShift = 12;    // 4 KiB: kept for reuse from here
#if defined(__SANITIZE_ADDRESS__) || !defined(KORVANE_MAPPED_BLOCKS)
// Under the address sanitizer, and where the system has no mmap, every block
// comes from the C library (the sanitizer guards its blocks).
constexpr bool kMapBlocks = false;
#else
constexpr bool kMapBlocks = true;
#endif
constexpr int kMaxShift = 30;  // 1 GiB
constexpr int kClasses = kMaxShift * 4 + 1;  // the last one is 2^kMaxShift
// Freed blocks kept, in bytes at most: the oldest go first.
constexpr std::size_t kMaxCached = std::size_t(64) << 20;
// A freed block not asked for again within this time goes back to the
// system: decoding reuses its sizes batch after batch, and what it stops
// asking for is not held for the rest of the run.
constexpr std::chrono::milliseconds kIdle{100};
// A request is served from a kept block up to this many classes larger
// (at most half as large again) before a new block is mapped.
constexpr int kLargerClasses = 2;

using Clock = std::chrono::steady_clock;

// Bytes of the buffers taken and not given back (a block kept for reuse
// counts as given back), and the most at once: what buffer_memory() reports.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void count_taken(std::size_t bytes) {
  const std::size_t now = g_in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void count_given_back(std::size_t bytes) { g_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

// The class of `bytes` (above 2^kMinShift): 4e + q stands for 2^e + q 2^(e-2).
int class_of(std::size_t bytes) {
  const int e = static_cast<int>(std::bit_width(bytes - 1)) - 1;  // 2^e < bytes <= 2^(e+1)
  const std::size_t base = std::size_t(1) << e;
  const std::size_t step = base >> 2;
  return e * 4 + static_cast<int>((bytes - base + step - 1) / step);
}
std::size_t class_size(int c) {
  const std::size_t base = std::size_t(1) << (c / 4);
  return base + static_cast<std::size_t>(c % 4) * (base >> 2);
}

struct Kept {
  void* block;
  Clock::time_point freed;
};

struct Cache {
  std::mutex mutex;
  std::array<std::deque<Kept>, kClasses> free;
  std::size_t cached = 0;
  Clock::time_point last_trim{};
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: buffers may outlive static teardown
  return *c;
}

// The size from which a block is mapped from the system; below it blocks
// come from the C library. Mapped, a block's pages are faulted in fresh
// whenever the block is new, and unmapping it flushes the TLBs of every core
// running the process. Where small page faults are dear (huge_pages_wanted),
// that took a sixth to a fifth of the time of preparing the register
// extracts: the decoders and builders ask for blocks of 64 KiB to a few MiB
// by the hundred thousand.
// There the blocks below the size that takes huge pages come from the
// allocator instead, which keeps their memory in its huge-page segments and
// reuses it; the cost is memory it holds after the blocks are freed (about a
// hundred megabytes more at the cohort base's peak). Elsewhere blocks are
// mapped from 64 KiB on. Decided once, so a block is always freed the way it
// was taken.
std::size_t min_mapped() {
  static const std::size_t bytes = !kMapBlocks           ? std::size_t(1) << 31
                                   : huge_pages_wanted() ? kHugePageAdviceMin
                                                         : std::size_t(64) << 10;
  return bytes;
}

// A new block, mapped from the system from min_mapped() on; none when the
// system has no room.
void* new_block(std::size_t bytes) {
  if (bytes < min_mapped()) return std::malloc(bytes);
#ifdef KORVANE_MAPPED_BLOCKS
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Where huge pages are wanted, a large block takes them for its whole
  // 2 MiB pages (see runtime/huge_pages.h).
  advise_huge_pages(p, bytes);
  return p;
#else
  return nullptr;
#endif
}

using Blocks = std::vector<std::pair<void*, std::size_t>>;

// Takes the blocks idle for longer than kIdle, and the oldest ones while the
// cache would hold more than kMaxCached with `incoming` bytes more, out of
// the cache into `out` (under the lock; they are freed outside it).
void trim(Cache& c, Clock::time_point now, std::size_t incoming, Blocks& out) {
  const auto take = [&](int k) {
    auto& list = c.free[static_cast<std::size_t>(k)];
    out.emplace_back(list.front().block, class_size(k));
    list.pop_front();
    c.cached -= class_size(k);
  };
  // Idle blocks are looked for a few times per idle period, not on every call.
  if (now - c.last_trim >= kIdle / 4) {
    c.last_trim = now;
    for (int k = 0; k < kClasses; ++k) {
      const auto& list = c.free[static_cast<std::size_t>(k)];
      while (!list.empty() && now - list.front().freed > kIdle) take(k);
    }
  }
  while (c.cached + incoming > kMaxCached) {
    int oldest = -1;
    for (int k = 0; k < kClasses; ++k) {
      const auto& list = c.free[static_cast<std::size_t>(k)];
      if (list.empty()) continue;
      if (oldest < 0 || list.front().freed < c.free[static_cast<std::size_t>(oldest)].front().freed) oldest = k;
    }
    if (oldest < 0) break;
    take(oldest);
  }
}

void free_block(void* p, std::size_t bytes) {
  if (bytes < min_mapped()) {
    std::free(p);
    return;
  }
#ifdef KORVANE_MAPPED_BLOCKS
  ::munmap(p, bytes);
#endif
}

void free_all(const Blocks& blocks) {
  for (const auto& [p, n] : blocks) free_block(p, n);
}

// Whether blocks of this size are kept for reuse.
bool kept_size(std::size_t bytes) {
  return bytes >= (std::size_t(1) << kMinShift) && bytes <= (std::size_t(1) << kMaxShift);
}

void* allocate_block(std::size_t& capacity) {
  if (!kept_size(capacity)) {
    void* p = std::malloc(capacity);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const int wanted = class_of(capacity);
  void* found = nullptr;
  Blocks idle;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (int k = wanted; k < std::min(kClasses, wanted + kLargerClasses + 1) && !found; ++k) {
      auto& list = c.free[static_cast<std::size_t>(k)];
      if (list.empty()) continue;
      // The block freed last: its pages are the likeliest to be in memory.
      found = list.back().block;
      list.pop_back();
      capacity = class_size(k);
      c.cached -= capacity;
    }
    trim(c, Clock::now(), 0, idle);
  }
  free_all(idle);
  if (found) return found;
  capacity = class_size(wanted);
  if (void* p = new_block(capacity)) return p;
  // Out of room: what is kept goes back first, then the block is asked for again.
  Blocks kept;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    for (int k = 0; k < kClasses; ++k) {
      for (const Kept& b : c.free[static_cast<std::size_t>(k)]) kept.emplace_back(b.block, class_size(k));
      c.free[static_cast<std::size_t>(k)].clear();
    }
    c.cached = 0;
  }
  free_all(kept);
  if (void* p = new_block(capacity)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* buffer_allocate(std::size_t& capacity) {
  void* p = allocate_block(capacity);
  count_taken(capacity);
  return p;
}

void buffer_release(void* p, std::size_t capacity) {
  count_given_back(capacity);
  if (!kept_size(capacity)) {
    std::free(p);
    return;
  }
  Blocks out;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = Clock::now();
    trim(c, now, capacity, out);
    if (c.cached + capacity <= kMaxCached) {
      c.free[static_cast<std::size_t>(class_of(capacity))].push_back({p, now});
      c.cached += capacity;
      p = nullptr;
    }
  }
  free_all(out);
  if (p) free_block(p, capacity);
}

}  // namespace korvane::columnar::detail

namespace korvane::columnar {

BufferMemory buffer_memory() {
  return {detail::g_in_use.load(std::memory_order_relaxed), detail::g_peak.load(std::memory_order_relaxed)};
}

void reset_buffer_peak() { detail::g_peak.store(detail::g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace korvane::columnar
