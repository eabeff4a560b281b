// Asking the system to back a large block of memory with 2 MiB pages, and to
// map the pages of a block before it is filled.
//
// Large lists and look-up tables are first written by one thread, and each
// small page then costs a fault; on virtual machines the host faults again
// on the first write even after the guest has mapped the page. Tables probed
// at random also miss the TLB on nearly every probe with small pages. With
// transparent huge pages in "madvise" mode only advised memory gets them.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace korvane {

// Blocks smaller than this are left alone.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [begin, begin + bytes)
// before they are first written. Advisory only: the memory stays valid and
// its contents unchanged whatever the system does.
inline void advise_huge_pages(void* begin, std::size_t bytes) {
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

// Has the system map the pages of [begin, begin + bytes) on the pool, in
// slices, before a list is filled there: the first touch of fresh memory
// otherwise takes every page fault on the one thread that constructs the
// list. The range is asked for as huge pages first (advise_huge_pages):
// on virtual machines a small page faults in the host again when it is first
// written, even after the guest has mapped it, and that fault would fall on
// the constructing thread. Advisory only; small ranges are left alone.
inline void prefault_pages(void* begin, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::uintptr_t kSlice = std::uintptr_t{8} << 20;
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(kPage - 1);
  if (last <= first || last - first < 4 * kSlice) return;
  advise_huge_pages(reinterpret_cast<void*>(first), static_cast<std::size_t>(last - first));
  const std::size_t slices = static_cast<std::size_t>((last - first + kSlice - 1) / kSlice);
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t i) {
    const std::uintptr_t at = first + i * kSlice;
    ::madvise(reinterpret_cast<void*>(at), static_cast<std::size_t>(std::min(kSlice, last - at)), MADV_POPULATE_WRITE);
  });
#else
  (void)begin;
  (void)bytes;
#endif
}

}  // namespace korvane
