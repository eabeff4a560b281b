// Shared between the logging and progress modules.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/logging.h"

namespace korvane {

struct StepSpan::State {
  std::string name;
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> length{0};
  std::atomic<bool> has_length{false};
  int depth = 0;  // 0 for a top-level step
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::thread::id thread = std::this_thread::get_id();
  bool on_display = false;
  std::atomic<bool> closed{false};
};

}  // namespace korvane
