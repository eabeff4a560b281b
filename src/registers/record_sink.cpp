#include "registers/record_sink.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "runtime/logging.h"
#include "registers/register_error.h"

namespace korvane::registers {
namespace {

void default_warning(std::string_view target, std::string_view message) {
  log_event(LogLevel::Warn, target, message);
}

std::atomic<RegisterWarningHandler> g_warning_handler{&default_warning};

}  // namespace

// ---- Sink slots ---------------------------------------------------------------------------------

namespace {

struct SinkSlotRegistry {
  std::mutex mutex;
  std::vector<bool> taken = std::vector<bool>(kSinkSlotCount, false);
};

// Never destroyed: threads may give their slot back while the process ends.
SinkSlotRegistry& sink_slot_registry() {
  static SinkSlotRegistry* registry = new SinkSlotRegistry;
  return *registry;
}

}  // namespace

std::size_t acquire_sink_slot() {
  SinkSlotRegistry& r = sink_slot_registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t s = 0; s < kSinkSlotCount; ++s) {
    if (!r.taken[s]) {
      r.taken[s] = true;
      return s;
    }
  }
  return kSinkSlotCount;
}

void release_sink_slot(std::size_t slot) {
  if (slot >= kSinkSlotCount) return;
  SinkSlotRegistry& r = sink_slot_registry();
  std::lock_guard lock(r.mutex);
  r.taken[slot] = false;
}

std::vector<std::string> SkipLog::examples() const {
  std::lock_guard lock(examples_mutex_);
  return examples_;
}

void SkipLog::add_example(std::string text) {
  std::lock_guard lock(examples_mutex_);
  if (examples_.size() < 3) examples_.push_back(std::move(text));
}

std::string SkipBudgetExceeded::message() const { return skip_budget_message(skipped, read); }

void record_skipped_row(SkipLog& log, std::string_view register_name, std::string_view error_display) {
  log.rows_skipped.fetch_add(1);
  log.add_example(std::string(error_display));
  const std::uint64_t n = log.skip_reports.fetch_add(1);
  if (skip_report_is_logged(n)) {
    emit_register_warning("zuvade_zedazir_idezuv::engine",
                          fmt::format("skipped malformed row in {}: {}", register_name, error_display));
  }
}

std::expected<void, SkipBudgetExceeded> check_skip_budget(const SkipLog& log) {
  const std::uint64_t r = log.rows_read.load();
  const std::uint64_t s = log.rows_skipped.load();
  if (r <= 100) return {};
  if (static_cast<double>(s) / static_cast<double>(r) > log.max_skip_ratio) {
    return std::unexpected(SkipBudgetExceeded{s, r});
  }
  return {};
}

void set_register_warning_handler(RegisterWarningHandler handler) {
  g_warning_handler.store(handler ? handler : &default_warning);
}

void emit_register_warning(std::string_view target, std::string_view message) {
  g_warning_handler.load()(target, message);
}

}  // namespace korvane::registers
