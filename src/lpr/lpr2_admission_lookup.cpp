#include "lpr/lpr2_admission_lookup.h"

#include <atomic>
#include <cstdint>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "lpr/concat.h"
#include "runtime/text_order.h"

namespace korvane::lpr {
namespace {

using Entry = Lpr2AdmissionLookup::Entry;
constexpr std::size_t kBlock = 16384;

// A row's RECNUM as a sort key: its first sixteen bytes, its length and the
// row's position. RECNUMs are numeric texts of about sixteen digits, so the
// words settle nearly every comparison without reading a row.
struct RowKey {
  std::uint64_t high;
  std::uint64_t low;
  std::uint32_t size;
  std::uint32_t row;
};

// -1, 0 or 1 as the RECNUM of `a` orders before, like or after that of `b`.
int compare_recnums(const RowKey& a, const RowKey& b, const std::vector<Entry>& rows) {
  if (a.high != b.high) return a.high < b.high ? -1 : 1;
  if (a.low != b.low) return a.low < b.low ? -1 : 1;
  if (a.size <= 16 || b.size <= 16) return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
  const int c = rows[a.row].recnum.compare(rows[b.row].recnum);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

registers::TextIndex index_of(const std::vector<Entry>& entries) {
  std::vector<std::string_view> texts(entries.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size(), kBlock), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) texts[i] = entries[i].recnum;
  });
  return registers::TextIndex::of_distinct(std::move(texts));
}

}  // namespace

Lpr2AdmissionLookup::Lpr2AdmissionLookup(std::vector<Entry> entries)
    : entries_(std::move(entries)), index_(index_of(entries_)) {}

Lpr2AdmissionLookup::Lpr2AdmissionLookup(const Lpr2AdmissionLookup& other)
    : entries_(other.entries_), index_(index_of(entries_)) {}

Lpr2AdmissionLookup& Lpr2AdmissionLookup::operator=(const Lpr2AdmissionLookup& other) {
  if (this != &other) *this = Lpr2AdmissionLookup(other);
  return *this;
}

Lpr2AdmissionLookup Lpr2AdmissionLookup::of_rows(std::vector<Entry> rows) {
  const std::size_t n = rows.size();
  if (n == 0) return {};
  std::vector<RowKey> keys(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kBlock), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const std::string& recnum = rows[i].recnum;
      keys[i] = {text_word(recnum, 0), text_word(recnum, 8), static_cast<std::uint32_t>(recnum.size()),
                 static_cast<std::uint32_t>(i)};
    }
  });
  // Rows that come in strictly increasing RECNUM order (as register extracts
  // sorted by RECNUM do) are the entries as they are.
  std::atomic<bool> ordered{true};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, n, kBlock), [&](const auto& r) {
    if (!ordered.load(std::memory_order_relaxed)) return;
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      if (compare_recnums(keys[i - 1], keys[i], rows) >= 0) {
        ordered.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (ordered.load()) return Lpr2AdmissionLookup(std::move(rows));

  // Otherwise sorted by RECNUM and then position, the order being total; the
  // last row of each RECNUM's run is kept.
  tbb::parallel_sort(keys.begin(), keys.end(), [&](const RowKey& a, const RowKey& b) {
    const int c = compare_recnums(a, b, rows);
    return c != 0 ? c < 0 : a.row < b.row;
  });
  std::vector<std::uint32_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 == n || compare_recnums(keys[i], keys[i + 1], rows) != 0) kept.push_back(keys[i].row);
  }
  keys = {};
  std::vector<Entry> entries;
  grow_for_fill(entries, kept.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, kept.size(), kBlock), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) entries[i] = std::move(rows[kept[i]]);
  });
  return Lpr2AdmissionLookup(std::move(entries));
}

void Lpr2AdmissionLookup::merge(Lpr2AdmissionLookup&& later) {
  if (later.empty()) return;
  if (empty()) {
    *this = std::move(later);
    return;
  }
  index_ = {};
  std::vector<Entry> rows = std::move(entries_);
  rows.reserve(rows.size() + later.entries_.size());
  for (auto& e : later.entries_) rows.push_back(std::move(e));
  later = {};
  *this = of_rows(std::move(rows));
}

}  // namespace korvane::lpr
