// Reading the files of one table slot on the worker pool.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "runtime/first_failure.h"

namespace korvane::population::detail {

// Calls `read(i)` for every file index i (an expected-like result) and
// returns the results in list order. After a failure at index k, files after
// k that have not started are left unread (nullopt); every file before k is
// still read, so the earliest failing file of the list is always among the
// results whatever the thread count. `on_exception(i, what)` turns an escaped
// exception into file i's failure.
template <class R, class Read, class OnException>
std::vector<std::optional<R>> read_files(std::size_t count, Read&& read, OnException&& on_exception) {
  std::vector<std::optional<R>> results(count);
  FirstFailure failure;
  auto one = [&](std::size_t i) {
    if (failure.passed(i)) return;
    try {
      results[i].emplace(read(i));
    } catch (const std::exception& e) {
      results[i].emplace(on_exception(i, e.what()));
    } catch (...) {
      results[i].emplace(on_exception(i, "unknown exception"));
    }
    if (!*results[i]) failure.fail(i);
  };
  if (count <= 1) {
    for (std::size_t i = 0; i < count; ++i) one(i);
    return results;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) one(i);
  });
  return results;
}

}  // namespace korvane::population::detail
