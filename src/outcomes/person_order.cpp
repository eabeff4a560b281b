#include "outcomes/person_order.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>

namespace korvane::outcomes {

void sort_person_row_keys(std::vector<PersonRowKey>& keys) {
  // The order is total (row indexes differ), so the parallel sort gives the
  // same list on any number of workers.
  // Tables written in person order need no sort.
  // A lambda, not the function's address, so the comparison is inlined.
  const auto less = [](const PersonRowKey& a, const PersonRowKey& b) { return person_row_less(a, b); };
  if (std::is_sorted(keys.begin(), keys.end(), less)) return;
  constexpr std::size_t kParallelFrom = 1u << 15;
  if (keys.size() < kParallelFrom) {
    std::sort(keys.begin(), keys.end(), less);
  } else {
    tbb::parallel_sort(keys.begin(), keys.end(), less);
  }
}

std::vector<PersonRowKey> keep_last_row_per_person(std::vector<PersonRowKey> keys) {
  sort_person_row_keys(keys);
  std::size_t out = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && same_person(keys[i + 1], keys[i])) continue;
    keys[out++] = keys[i];
  }
  keys.resize(out);
  return keys;
}

}  // namespace korvane::outcomes
