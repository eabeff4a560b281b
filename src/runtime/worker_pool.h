// The process-wide worker pool (oneTBB work-stealing scheduler).
//
// init_worker_pool() is called once by the program entry before any command
// runs; every parallel loop of the stages (tbb::parallel_for and friends)
// runs on it. Tests and tools that never call it get oneTBB's default of one
// worker per logical processor.
#pragma once

#include <cstddef>

#include "runtime/error.h"

namespace korvane {

// Limits the pool to `workers` threads (0: one per logical processor) and
// waits until they have started. Fails when the pool cannot start.
Status init_worker_pool(std::size_t workers);

// Number of workers parallel loops may use.
std::size_t worker_count();

// Logical processors of this machine (at least 1).
std::size_t logical_cpu_count();

// Raises the soft limit of open files to the hard limit (many register files
// and scan threads may be open at once).
void raise_open_file_limit();

}  // namespace korvane
