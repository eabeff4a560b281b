#include "lpr/lpr2_admission_lookup.h"

#include <algorithm>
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

// A row's RECNUM as a sort key (RECNUMs are numeric texts of about sixteen
// digits, so the key settles nearly every comparison without reading a row)
// and the row's position.
struct RowKey {
  TextKey key;
  std::uint32_t row;
};

bool recnum_less(const RowKey& a, const RowKey& b, const std::vector<Entry>& rows) {
  return text_key_less(a.key, rows[a.row].recnum, b.key, rows[b.row].recnum);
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

Lpr2AdmissionLookup Lpr2AdmissionLookup::of_rows(std::vector<Entry> rows, const std::vector<std::size_t>& file_starts) {
  const std::size_t n = rows.size();
  if (n == 0) return {};
  std::vector<RowKey> keys(n);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kBlock), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      keys[i] = {TextKey::of(rows[i].recnum), static_cast<std::uint32_t>(i)};
    }
  });
  // Rows that come in strictly increasing RECNUM order (as register extracts
  // sorted by RECNUM do) are the entries as they are.
  std::atomic<bool> ordered{true};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, n, kBlock), [&](const auto& r) {
    if (!ordered.load(std::memory_order_relaxed)) return;
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      if (!recnum_less(keys[i - 1], keys[i], rows)) {
        ordered.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  if (ordered.load()) return Lpr2AdmissionLookup(std::move(rows));

  // Otherwise sorted by RECNUM and then position, the order being total. A
  // RECNUM's run lists its rows in file order: the last row of the run that
  // lies in the file of its first row is kept.
  tbb::parallel_sort(keys.begin(), keys.end(), [&](const RowKey& a, const RowKey& b) {
    if (recnum_less(a, b, rows)) return true;
    return !recnum_less(b, a, rows) && a.row < b.row;
  });
  // The end of the file that holds `row`.
  auto file_end = [&](std::uint32_t row) -> std::size_t {
    const auto next = std::upper_bound(file_starts.begin(), file_starts.end(), std::size_t{row});
    return next == file_starts.end() ? n : *next;
  };
  std::vector<std::uint32_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n;) {
    std::size_t run_end = i + 1;
    while (run_end < n && !recnum_less(keys[i], keys[run_end], rows)) ++run_end;
    std::size_t last = run_end - 1;
    if (last > i && !file_starts.empty()) {
      const std::size_t end = file_end(keys[i].row);
      while (keys[last].row >= end) --last;
    }
    kept.push_back(keys[last].row);
    i = run_end;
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
  const std::vector<std::size_t> file_starts = {0, rows.size()};
  rows.reserve(rows.size() + later.entries_.size());
  for (auto& e : later.entries_) rows.push_back(std::move(e));
  later = {};
  *this = of_rows(std::move(rows), file_starts);
}

}  // namespace korvane::lpr
