// The evidence rows of the outcome step: the LPR2 rows, then the LPR3 rows,
// read as one list. A part of the list either owns its rows (as an evidence
// builder returned them) or borrows its texts from the contact cache, which
// outlives the step; rows are never copied to join the parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "lpr/lpr_types.h"
#include "registers/calendar.h"

namespace korvane::outcomes {

// One evidence row whose texts live elsewhere.
using EvidenceView = lpr::KvrDiagnosisView;

class EvidenceRows {
 public:
  EvidenceRows() = default;
  explicit EvidenceRows(std::vector<lpr::KvrDiagnosisRow> rows) { append(std::move(rows)); }

  // Adds `rows` after the rows held so far.
  void append(std::vector<lpr::KvrDiagnosisRow> rows) {
    if (rows.empty()) return;
    size_ += rows.size();
    parts_.push_back(Part{std::move(rows), {}});
  }
  // Adds borrowed rows after the rows held so far; their texts must outlive
  // this list.
  void append(std::vector<EvidenceView> rows) {
    if (rows.empty()) return;
    size_ += rows.size();
    parts_.push_back(Part{{}, std::move(rows)});
  }
  void append(EvidenceRows rows) {
    for (auto& part : rows.parts_) {
      size_ += part.size();
      parts_.push_back(std::move(part));
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(EvidenceView) for the rows at positions [begin, end), in order.
  template <class F>
  void for_each(std::size_t begin, std::size_t end, F&& f) const {
    std::size_t offset = 0;
    for (const auto& part : parts_) {
      const std::size_t part_end = offset + part.size();
      if (begin < part_end && offset < end) {
        const std::size_t from = begin > offset ? begin - offset : 0;
        const std::size_t to = (end < part_end ? end : part_end) - offset;
        part.visit(from, to, f);
      }
      offset = part_end;
      if (offset >= end) break;
    }
  }

  // Calls f(EvidenceView) for every row, in order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& part : parts_) part.visit(0, part.size(), f);
  }

 private:
  struct Part {
    std::vector<lpr::KvrDiagnosisRow> owned;
    std::vector<EvidenceView> borrowed;

    std::size_t size() const { return owned.size() + borrowed.size(); }
    template <class F>
    void visit(std::size_t from, std::size_t to, F& f) const {
      if (!owned.empty()) {
        for (std::size_t i = from; i < to; ++i) {
          const lpr::KvrDiagnosisRow& row = owned[i];
          f(EvidenceView{row.person_id, row.diagnosis_code, row.diagnosis_date});
        }
      } else {
        for (std::size_t i = from; i < to; ++i) f(borrowed[i]);
      }
    }
  };
  std::vector<Part> parts_;
  std::size_t size_ = 0;
};

}  // namespace korvane::outcomes
