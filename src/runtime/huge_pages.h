// Asking the system to back a large block of memory with 2 MiB pages, and to
// map the pages of a block before it is filled.
//
// Large lists and look-up tables are first written by one thread, and each
// small page then costs a fault. Tables probed at random also miss the TLB on
// nearly every probe with small pages. With transparent huge pages in
// "madvise" mode only advised memory gets them.
//
// Huge pages are asked for only when KORVANE_HUGE_PAGES=1 is set. Where a
// virtual machine hands freed memory back to its host in large blocks, freed
// huge pages go back almost at once and each new one is faulted in the host
// again while the guest clears it: a prepare run at a tenth of Denmark spent
// two to three times as long in the kernel with them as without. Where small
// page faults are the dear ones instead, the setting turns them back on.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <cstdlib>
#include <cstring>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace korvane {

// True when KORVANE_HUGE_PAGES=1 is set in the environment (read once).
inline bool huge_pages_wanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("KORVANE_HUGE_PAGES");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return wanted;
}

// Blocks smaller than this are left alone.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [begin, begin + bytes)
// before they are first written, whether or not KORVANE_HUGE_PAGES asks for
// them: for look-up tables probed at random by every row, made once and kept
// for a whole step, where small pages would cost a TLB miss on nearly every
// probe. Advisory only: the memory stays valid and its contents unchanged
// whatever the system does.
inline void advise_huge_pages_always(void* begin, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (bytes < kHugePageAdviceMin) return;
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(begin);
  const auto first = (at + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (at + bytes) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first), MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

// As advise_huge_pages_always, where KORVANE_HUGE_PAGES=1 asks for huge pages.
inline void advise_huge_pages(void* begin, std::size_t bytes) {
  if (huge_pages_wanted()) advise_huge_pages_always(begin, bytes);
}

// Has the pages of [begin, begin + bytes) mapped and written once on the
// pool, in slices of `slice` bytes, before a list is filled there: the first
// write to fresh memory otherwise takes every page fault on the one thread
// that constructs the list. Each page is written with the byte it holds, so
// what the range holds is unchanged. Asking the system to map the pages is
// not enough everywhere: under some hypervisors the first write to a page
// mapped that way still traps, as slowly as a fault. The range is asked for
// as huge pages first where they are wanted (advise_huge_pages). Ranges of
// fewer than four slices are left alone.
inline void prefault_pages(void* begin, std::size_t bytes, std::size_t slice = std::size_t{8} << 20) {
  constexpr std::uintptr_t kPage = 4096;
  const auto kSlice = static_cast<std::uintptr_t>(std::max<std::size_t>(slice, kPage));
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(kPage - 1);
  if (last <= first || last - first < 4 * kSlice) return;
  advise_huge_pages(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first));
  const std::size_t slices = static_cast<std::size_t>((last - first + kSlice - 1) / kSlice);
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t i) {
    const std::uintptr_t at = first + i * kSlice;
    const std::uintptr_t end = std::min(at + kSlice, last);
#ifdef MADV_POPULATE_WRITE
    ::madvise(reinterpret_cast<void*>(at), static_cast<std::size_t>(end - at), MADV_POPULATE_WRITE);
#endif
    for (std::uintptr_t page = at; page < end; page += kPage) {
      volatile std::uint8_t* byte = reinterpret_cast<volatile std::uint8_t*>(page);
      *byte = *byte;
    }
  });
}

}  // namespace korvane
