/*
 * Rations worker threads through a process-wide budget and runs tasks on detached threads that
 * wait for more work instead of exiting. Taking from the budget and running a task are separate
 * steps: run does not consult the budget, so callers pair acquire_threads with release_threads
 * themselves. WorkersDone lets a caller block until its count returns to zero.
 */
#include "sas7bdat/worker_threads.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace korvane::sas7bdat::detail {

std::atomic<std::int64_t>& budget_available() {
  static std::atomic<std::int64_t> available(
      static_cast<std::int64_t>(std::max<unsigned>(64, std::thread::hardware_concurrency())));
  return available;
}

std::uint64_t acquire_threads(std::uint64_t want) {
  auto& available = budget_available();
  std::int64_t current = available.load();
  for (;;) {
    if (current <= 0) return 0;
    const std::int64_t take = std::min<std::int64_t>(current, static_cast<std::int64_t>(want));
    // A failed exchange reloads `current`, so the share is recomputed. With 3 left and 8 wanted, 3
    // are granted.
    if (available.compare_exchange_weak(current, current - take)) return static_cast<std::uint64_t>(take);
  }
}

void release_threads(std::uint64_t n) { budget_available().fetch_add(static_cast<std::int64_t>(n)); }

bool WorkerThreads::run(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // parked_ counts threads not yet promised to a task, so every queued task has a thread coming
  // for it.
  if (parked_ == 0) {
    try {
      std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++parked_;
  }
  --parked_;
  tasks_.push_back(std::move(task));
  ready_.notify_one();
  return true;
}

void WorkerThreads::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return !tasks_.empty(); });
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++parked_;
  }
}

WorkerThreads& worker_threads() {
  // Never deleted, because detached threads keep using its mutex and queue.
  static WorkerThreads* const threads = new WorkerThreads;
  return *threads;
}

void WorkersDone::add() {
  std::lock_guard lock(mutex_);
  ++left_;
}

void WorkersDone::done() {
  std::lock_guard lock(mutex_);
  if (--left_ == 0) all_done_.notify_all();
}

void WorkersDone::wait() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return left_ == 0; });
}

}  // namespace korvane::sas7bdat::detail
