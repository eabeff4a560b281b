// Settings of the memory allocator (mimalloc) for the programs that run on
// it: the korvane executable and the benchmark programs. Header only, so the
// libraries and the tests, which do not link the allocator, stay free of it.
#pragma once

#include <cstdlib>

#include <mimalloc.h>

namespace korvane {

// Call once at the start of main, before the worker pool starts.
//
// The register readers free and allocate large decode buffers batch after
// batch on every worker, and prepare frees and refills hundreds of megabytes
// from step to step. With the allocator's default delay of 25 ms the freed
// pages are handed back to the system and faulted in again almost at once;
// each hand-back flushes the TLBs of every core running the process, and page
// faults are dear on virtual machines. Freed memory now goes back to the
// system once it has stayed unused for a while. The delays are defaults only:
// the MIMALLOC_ variables in the environment win.
inline void configure_allocator() {
  constexpr long kDecommitDelayMs = 500;
  constexpr long kSegmentDecommitDelayMs = 2000;
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  if (std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY") == nullptr) {
    mi_option_set(mi_option_segment_decommit_delay, kSegmentDecommitDelayMs);
  }
}

}  // namespace korvane
