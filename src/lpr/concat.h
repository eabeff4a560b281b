// Appending many lists to one on the worker pool: the destination grows once
// and every part's elements are moved into place in parallel, parts and
// elements keeping their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "runtime/huge_pages.h"

namespace korvane::lpr {

// Resizes `out` to `total` elements, the pages of the new elements mapped on
// the pool first.
template <class T>
void grow_for_fill(std::vector<T>& out, std::size_t total) {
  if (total <= out.size()) return;
  if (total > out.capacity()) out.reserve(total);
  prefault_pages(static_cast<void*>(out.data() + out.size()), (total - out.size()) * sizeof(T));
  out.resize(total);
}

// Moves the elements of every part, in part order, to the end of `out`;
// the parts are left empty.
template <class T>
void append_parts(std::vector<T>& out, const std::vector<std::vector<T>*>& all_parts) {
  std::vector<std::vector<T>*> parts;
  for (auto* p : all_parts) {
    if (!p->empty()) parts.push_back(p);
  }
  if (parts.empty()) return;
  std::vector<std::size_t> offsets;
  offsets.reserve(parts.size());
  std::size_t total = out.size();
  for (const auto* p : parts) {
    offsets.push_back(total);
    total += p->size();
  }
  if (out.empty() && parts.size() == 1) {
    out = std::move(*parts.front());
    parts.front()->clear();
    return;
  }
  grow_for_fill(out, total);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) {
    auto& part = *parts[i];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, part.size(), 16384), [&](const auto& r) {
      std::move(part.begin() + static_cast<std::ptrdiff_t>(r.begin()), part.begin() + static_cast<std::ptrdiff_t>(r.end()),
                out.begin() + static_cast<std::ptrdiff_t>(offsets[i] + r.begin()));
    });
  });
  for (auto* p : parts) {
    p->clear();
    p->shrink_to_fit();
  }
}

}  // namespace korvane::lpr
