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
// batch on every worker. With the allocator's default delay of 25 ms the freed
// pages are handed back to the system and faulted in again almost at once;
// each hand-back flushes the TLBs of every core running the process. Half a
// second keeps them long enough to be reused (a few per cent more peak
// memory when loading the patient registers, for a sixth less system time).
// The delay is only a default: MIMALLOC_DECOMMIT_DELAY in the environment wins.
inline void configure_allocator() {
  constexpr long kDecommitDelayMs = 500;
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
}

}  // namespace korvane
