#include "registers/text_index.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <new>

#include "runtime/huge_pages.h"

namespace korvane::registers {

namespace detail {
namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kLargeTable = std::size_t(8) << 20;
}  // namespace

void* allocate_text_index_table(std::size_t bytes) {
  if (bytes < kLargeTable) return ::operator new(bytes);
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
  advise_huge_pages_always(p, bytes);  // advice only: without huge pages the table still works
  // Each fresh page is cleared by the system on its first touch; the slots
  // are then constructed on one thread. Mapping the pages on the pool first
  // spreads that clearing over the workers.
  prefault_pages(p, bytes, kHugePage);
  return p;
}

void free_text_index_table(void* p, std::size_t bytes) {
  if (bytes < kLargeTable) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t{kHugePage});
  }
}
}  // namespace detail

TextIndex TextIndex::of_distinct(std::vector<std::string_view> texts) {
  TextIndex out;
  std::size_t want = 16;
  while (want < texts.size() + texts.size() / 2 + 1) want *= 2;
  out.slots_.resize(want);
  out.mask_ = want - 1;
  out.texts_ = std::move(texts);
  // Each text claims the first free slot of its probe sequence; the texts
  // being distinct, no claim has to compare texts. Where a text lands may
  // depend on timing, its number and every lookup do not.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.texts_.size(), 4096), [&](const auto& range) {
    for (std::size_t n = range.begin(); n != range.end(); ++n) {
      const std::string_view text = out.texts_[n];
      const std::uint64_t h = text_index_hash(text);
      std::size_t i = h & out.mask_;
      while (true) {
        Slot& s = out.slots_[i];
        std::uint32_t expected = kAbsent;
        if (std::atomic_ref<std::uint32_t>(s.id).compare_exchange_strong(expected, static_cast<std::uint32_t>(n),
                                                                         std::memory_order_relaxed)) {
          s.hash = h;
          if (text.size() <= kInline) {
            s.size = static_cast<std::uint8_t>(text.size());
            if (!text.empty()) std::memcpy(s.bytes, text.data(), text.size());
          } else {
            s.size = kLong;
          }
          break;
        }
        i = (i + 1) & out.mask_;
      }
    }
  });
  return out;
}

}  // namespace korvane::registers
