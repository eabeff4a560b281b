// Counter arithmetic that stops at the type's limits instead of wrapping:
// counts of rows, contacts and persons are reported, and a wrapped count
// would report a small number for a huge input.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane {

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Adds one to a counter, staying at the largest value.
inline void increment_saturating(std::uint64_t& counter) { counter = add_saturating(counter, std::uint64_t{1}); }

}  // namespace korvane
