// The evidence rows of the outcome step: the LPR2 rows, then the LPR3 rows,
// each kept in the list its builder returned and read as one list, so the
// rows are never moved to join the lists.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "lpr/lpr_types.h"

namespace korvane::outcomes {

class EvidenceRows {
 public:
  EvidenceRows() = default;
  explicit EvidenceRows(std::vector<lpr::KvrDiagnosisRow> rows) { append(std::move(rows)); }

  // Adds `rows` after the rows held so far.
  void append(std::vector<lpr::KvrDiagnosisRow> rows) {
    if (rows.empty()) return;
    size_ += rows.size();
    parts_.push_back(std::move(rows));
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(row) for the rows at positions [begin, end), in order.
  template <class F>
  void for_each(std::size_t begin, std::size_t end, F&& f) const {
    std::size_t offset = 0;
    for (const auto& part : parts_) {
      const std::size_t part_end = offset + part.size();
      if (begin < part_end && offset < end) {
        const std::size_t from = begin > offset ? begin - offset : 0;
        const std::size_t to = (end < part_end ? end : part_end) - offset;
        for (std::size_t i = from; i < to; ++i) f(part[i]);
      }
      offset = part_end;
      if (offset >= end) break;
    }
  }

  // Calls f(row) for every row, in order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& part : parts_) {
      for (const auto& row : part) f(row);
    }
  }

 private:
  std::vector<std::vector<lpr::KvrDiagnosisRow>> parts_;
  std::size_t size_ = 0;
};

}  // namespace korvane::outcomes
