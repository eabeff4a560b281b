// Asking the system to back a large block of memory with 2 MiB pages, and to
// map the pages of a block before it is filled.
//
// Large lists and look-up tables are first written by one thread, and each
// small page then costs a fault. Tables probed at random also miss the TLB on
// nearly every probe with small pages. With transparent huge pages in
// "madvise" mode only advised memory gets them.
//
// Whether huge pages are asked for depends on what a small page fault costs
// where the program runs, measured once at start-up: on some virtual machines
// a first write to a fresh small page costs ten microseconds or more, and a
// prepare run at a tenth of Denmark spends a quarter of its time in them;
// huge pages take 512 such pages at once. Where small faults are cheap, huge
// pages gain little, and where a virtual machine hands freed memory back to
// its host in large blocks they cost more than they save (each new huge page
// is faulted in the host again while the guest clears it). They cost more
// memory at the peak either way. KORVANE_HUGE_PAGES=1 asks for them and
// KORVANE_HUGE_PAGES=0 never does, whatever the measurement says.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <chrono>
#include <cstdlib>
#include <cstring>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace korvane {

// What KORVANE_HUGE_PAGES asks for: "1" huge pages, "0" none; unset or any
// other value leaves it to the measurement.
enum class HugePagesSetting { On, Off, Measure };

inline HugePagesSetting huge_pages_setting(const char* value) {
  if (value != nullptr && std::strcmp(value, "1") == 0) return HugePagesSetting::On;
  if (value != nullptr && std::strcmp(value, "0") == 0) return HugePagesSetting::Off;
  return HugePagesSetting::Measure;
}

// Small page faults that cost this much or more make huge pages worth it.
// A fault costs well under a microsecond on a machine of its own and on most
// virtual machines.
inline constexpr double kDearSmallPageFaultMicroseconds = 2.0;

// The cost of a first write to a fresh small page, in microseconds: the
// least of three rounds over 256 pages of a fresh mapping kept out of huge
// pages (a few milliseconds where faults are dear, well under one where they
// are not). 0 where it cannot be measured.
inline double small_page_fault_microseconds() {
#if defined(MADV_NOHUGEPAGE) && defined(MAP_ANONYMOUS)
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPages = 256;
  double least = -1;
  for (int round = 0; round < 3; ++round) {
    void* p = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    ::madvise(p, kPages * kPage, MADV_NOHUGEPAGE);
    auto* bytes = static_cast<volatile std::uint8_t*>(p);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kPages; ++i) bytes[i * kPage] = 1;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    ::munmap(p, kPages * kPage);
    if (least < 0 || us < least) least = us;
  }
  return least / static_cast<double>(kPages);
#else
  return 0;
#endif
}

// Whether huge pages are asked for (decided once, see above).
inline bool huge_pages_wanted() {
  static const bool wanted = [] {
    switch (huge_pages_setting(std::getenv("KORVANE_HUGE_PAGES"))) {
      case HugePagesSetting::On: return true;
      case HugePagesSetting::Off: return false;
      case HugePagesSetting::Measure: break;
    }
    return small_page_fault_microseconds() >= kDearSmallPageFaultMicroseconds;
  }();
  return wanted;
}

// Blocks smaller than this are left alone.
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{4} << 20;

// Advises huge pages for the whole 2 MiB pages inside [begin, begin + bytes)
// before they are first written, whether or not huge pages are wanted
// otherwise (huge_pages_wanted): for look-up tables probed at random by every
// row, made once and kept for a whole step, where small pages would cost a
// TLB miss on nearly every probe. Advisory only: the memory stays valid and
// its contents unchanged whatever the system does.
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

// As advise_huge_pages_always, where huge pages are wanted (huge_pages_wanted).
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
