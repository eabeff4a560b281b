// The keys of a node-based hash set or map as text views, gathered on the
// worker pool range of buckets by range of buckets: the nodes lie scattered
// in memory, and walking millions of them on one thread is a cache miss per
// key. The views follow the container's bucket order and stay valid while
// the container is unchanged.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <tbb/parallel_for.h>

namespace korvane::registers {

template <class Container>
std::vector<std::string_view> keys_by_bucket(const Container& container) {
  constexpr std::size_t kParts = 64;
  const std::size_t buckets = container.bucket_count();
  std::vector<std::vector<std::string_view>> parts(kParts);
  tbb::parallel_for(std::size_t{0}, kParts, [&](std::size_t k) {
    const std::size_t first = buckets * k / kParts, last = buckets * (k + 1) / kParts;
    for (std::size_t b = first; b < last; ++b) {
      for (auto it = container.begin(b); it != container.end(b); ++it) {
        if constexpr (requires { it->first; }) {
          parts[k].push_back(it->first);
        } else {
          parts[k].push_back(*it);
        }
      }
    }
  });
  std::vector<std::string_view> out;
  out.reserve(container.size());
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace korvane::registers
