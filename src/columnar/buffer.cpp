#include "columnar/buffer.h"

#include <array>
#include <bit>
#include <mutex>
#include <vector>

namespace korvane::columnar::detail {
namespace {

constexpr int kMinShift = 16;  // 64 KiB
constexpr int kMaxShift = 30;  // 1 GiB
constexpr std::size_t kMaxCached = std::size_t(256) << 20;

struct Cache {
  std::mutex mutex;
  std::array<std::vector<void*>, kMaxShift + 1> free;
  std::size_t cached = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: buffers may outlive static teardown
  return *c;
}

int shift_for(std::size_t bytes) { return static_cast<int>(std::bit_width(bytes - 1)); }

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
  if (capacity >= (std::size_t(1) << kMinShift) && capacity <= (std::size_t(1) << kMaxShift) &&
      std::has_single_bit(capacity)) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.cached + capacity <= kMaxCached) {
      c.free[static_cast<std::size_t>(shift_for(capacity))].push_back(p);
      c.cached += capacity;
      return;
    }
  }
  std::free(p);
}

}  // namespace korvane::columnar::detail
