// Asking the system to back a large block of memory with 2 MiB pages.
//
// Large lists and look-up tables are first written by one thread, and each
// small page then costs a fault; on virtual machines the host faults again
// on the first write even after the guest has mapped the page. Tables probed
// at random also miss the TLB on nearly every probe with small pages. With
// transparent huge pages in "madvise" mode only advised memory gets them.
#pragma once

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

}  // namespace korvane
