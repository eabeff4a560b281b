// Appending many lists to one on the worker pool: the destination grows once
// and every part's elements are moved into place in parallel, parts and
// elements keeping their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "registers/record_sink.h"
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

// Moves the elements of `from`, in order, over out[0, from.size()), whose
// elements exist, on the pool; `from` is left empty.
template <class T>
void move_all_into(std::vector<T>& from, T* out) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, from.size(), 16384), [&](const auto& r) {
    std::move(from.begin() + static_cast<std::ptrdiff_t>(r.begin()), from.begin() + static_cast<std::ptrdiff_t>(r.end()),
              out + r.begin());
  });
  std::vector<T>().swap(from);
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
  tbb::parallel_for(std::size_t{0}, parts.size(),
                    [&](std::size_t i) { move_all_into(*parts[i], out.data() + offsets[i]); });
}

// The records one file gave: a list, or the records of a scan still in the
// sink it filled, to be drained straight into the list that holds them.
template <class T>
struct RecordPart {
  std::vector<T> rows;
  std::unique_ptr<registers::UnorderedRecordSink<T>> sink;

  std::size_t size() const { return sink ? static_cast<std::size_t>(sink->pushed()) : rows.size(); }
};

// Moves the records of every part, in part order (a sink's in row order),
// to the end of `out`, which grows once; the parts are left empty. The
// sinks are drained side by side, each record moved once. Gives the
// position of the first part whose sink could not be drained (its records
// are then partly moved), or none.
template <class T>
std::optional<std::size_t> gather_parts(std::vector<T>& out, const std::vector<RecordPart<T>*>& parts) {
  std::vector<std::size_t> offsets(parts.size(), 0);
  std::size_t total = out.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    offsets[i] = total;
    total += parts[i]->size();
  }
  grow_for_fill(out, total);
  std::vector<std::uint8_t> failed(parts.size(), 0);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t i) {
    RecordPart<T>& part = *parts[i];
    if (part.sink) {
      std::size_t at = offsets[i];
      part.sink->set_consumer([&out, &at](T&& record) { out[at++] = std::move(record); });
      if (!part.sink->drain()) failed[i] = 1;
      part.sink.reset();
      return;
    }
    move_all_into(part.rows, out.data() + offsets[i]);
  });
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (failed[i]) return i;
  }
  return std::nullopt;
}

}  // namespace korvane::lpr
