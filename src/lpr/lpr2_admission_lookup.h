// The LPR2 admission lookup: RECNUM (as decoded) to the admission's person id
// and admission date, one entry per distinct RECNUM.
//
// The entries lie in one array in RECNUM byte order (the order of the
// admission index artifact), and a flat index over their RECNUMs numbers
// each RECNUM by its entry's position: a lookup is one probe of the index,
// and the numbering is the one the LPR2 diagnosis join counts by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registers/calendar.h"
#include "registers/short_text.h"
#include "registers/text_index.h"

namespace korvane::lpr {

class Lpr2AdmissionLookup {
 public:
  struct Entry {
    registers::ShortText recnum;
    registers::ShortText person_id;
    std::optional<registers::Date> admission_date;
    bool operator==(const Entry&) const = default;
  };

  Lpr2AdmissionLookup() = default;
  // The lookup of `rows` taken in order, the rows of file i starting at
  // file_starts[i] (no starts: one file): of rows with the same RECNUM, the
  // last one of the earliest file that has the RECNUM wins. Built on the
  // worker pool; the result depends only on the rows, their order and the
  // files. Fewer than 2^32 rows (the index numbers in 32 bits).
  static Lpr2AdmissionLookup of_rows(std::vector<Entry> rows, const std::vector<std::size_t>& file_starts = {});

  // A copy builds its own index over its own entries; a move keeps both.
  Lpr2AdmissionLookup(const Lpr2AdmissionLookup& other);
  Lpr2AdmissionLookup& operator=(const Lpr2AdmissionLookup& other);
  Lpr2AdmissionLookup(Lpr2AdmissionLookup&&) noexcept = default;
  Lpr2AdmissionLookup& operator=(Lpr2AdmissionLookup&&) noexcept = default;
  void swap(Lpr2AdmissionLookup& other) noexcept {
    entries_.swap(other.entries_);
    std::swap(index_, other.index_);
  }

  // The entry of `recnum`, or null.
  const Entry* find(std::string_view recnum) const {
    const std::uint32_t id = index_.find(recnum);
    return id == registers::TextIndex::kAbsent ? nullptr : &entries_[id];
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The entries in RECNUM byte order.
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // The RECNUMs, each numbered by its entry's position; it views the
  // entries and lives as long as this lookup.
  const registers::TextIndex& recnums() const { return index_; }

  // Adds the entries of `later` whose RECNUM this lookup does not hold yet:
  // an entry already present stays.
  void merge(Lpr2AdmissionLookup&& later);

  bool operator==(const Lpr2AdmissionLookup& other) const { return entries_ == other.entries_; }

 private:
  // Takes `entries`, distinct and in RECNUM byte order, and indexes them.
  explicit Lpr2AdmissionLookup(std::vector<Entry> entries);

  // The views of the index point into the entries' strings: a moved vector
  // keeps its elements where they are, so the index stays valid on a move.
  std::vector<Entry> entries_;
  registers::TextIndex index_;
};

}  // namespace korvane::lpr
