// The threads of the parallel scans: a process-wide budget of worker threads
// shared by every scan, and the parked threads that run the workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace korvane::sas7bdat::detail {

// Threads of the budget not taken; set_scan_thread_budget moves it.
std::atomic<std::int64_t>& budget_available();
// Takes up to `want` threads of the budget; returns how many it took (0 when spent).
std::uint64_t acquire_threads(std::uint64_t want);
void release_threads(std::uint64_t n);

// Runs tasks on threads kept parked between them. A prepare run reads
// thousands of register files; starting and ending a thread for each worker
// of each file would map and unmap a stack every time (which stalls the page
// faults of every other thread of the process) and hand the allocator a
// fresh, empty heap each time. Every task is given a thread of its own at
// once (a parked one, or a new one), so the workers of one job always run
// side by side, as started threads would.
class WorkerThreads {
 public:
  // Runs `task` on a thread of its own; false when no thread is parked and
  // the system refuses a new one.
  bool run(std::function<void()> task);

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::size_t parked_ = 0;  // threads waiting for a task, less the tasks promised to them
};

// The process's parked threads; never destroyed.
WorkerThreads& worker_threads();

// Counts down the workers of one job.
class WorkersDone {
 public:
  void add();
  void done();
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t left_ = 0;
};

}  // namespace korvane::sas7bdat::detail
