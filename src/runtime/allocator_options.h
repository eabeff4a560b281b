// Settings of the memory allocator (mimalloc) for the programs that run on
// it: the korvane executable and the benchmark programs. Header only, so the
// libraries and the tests, which do not link the allocator, stay free of it.
#pragma once

#include <cstdlib>

#include <mimalloc.h>

#include "runtime/huge_pages.h"

namespace korvane {

// Call once at the start of main, before the worker pool starts.
//
// The register readers free and allocate large decode buffers batch after
// batch on every worker, and prepare frees and refills hundreds of megabytes
// from step to step. With the allocator's default delay of 25 ms the freed
// pages are handed back to the system and faulted in again almost at once;
// each hand-back flushes the TLBs of every core running the process, and page
// faults are dear on virtual machines. Freed memory now goes back to the
// system once it has stayed unused for a while.
//
// Each thread's segments are committed whole from the first one on, and where
// huge pages are wanted (huge_pages_wanted in huge_pages.h: where small page
// faults are dear, or with KORVANE_HUGE_PAGES=1) memory is asked for in large
// pages where the system gives them (transparent huge pages). Where small page
// faults are dear, large pages cut the faults of filling the LPR cache at a
// tenth of Denmark from over half a million to about twenty thousand; where
// the host takes freed large pages back at once, they cost more than they
// save, and they hold a few hundred megabytes more at the peak.
//
// These are defaults only: the MIMALLOC_ variables in the environment win.
inline void configure_allocator() {
  constexpr long kDecommitDelayMs = 500;
  constexpr long kSegmentDecommitDelayMs = 2000;
  auto set_default = [](mi_option_t option, const char* variable, long value) {
    if (std::getenv(variable) == nullptr) mi_option_set(option, value);
  };
  set_default(mi_option_decommit_delay, "MIMALLOC_DECOMMIT_DELAY", kDecommitDelayMs);
  set_default(mi_option_segment_decommit_delay, "MIMALLOC_SEGMENT_DECOMMIT_DELAY", kSegmentDecommitDelayMs);
  set_default(mi_option_large_os_pages, "MIMALLOC_LARGE_OS_PAGES", huge_pages_wanted() ? 1 : 0);
  set_default(mi_option_eager_commit_delay, "MIMALLOC_EAGER_COMMIT_DELAY", 0);
}

}  // namespace korvane
