// An in-memory SAS source for the reading-path tests: rows are handed to
// the callback from several threads in a scrambled order.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registers/sas_source.h"

namespace korvane::registers::testing {

class FakeSasSource : public SasSource {
 public:
  FakeSasSource(std::vector<std::string> columns, std::vector<std::vector<SasCell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& column_names() const override { return columns_; }

  std::expected<void, SasSourceError> scan(std::size_t threads, const SasRowCallback& callback) override {
    if (fail_with_) return std::unexpected(*fail_with_);
    std::mutex m;
    std::optional<std::string> first_error;
    std::atomic<bool> stop{false};
    const std::size_t n = std::max<std::size_t>(1, std::min<std::size_t>(threads, 4));
    auto work = [&](std::size_t t) {
      // Thread t walks its rows from the back so pushes interleave out of order.
      for (std::size_t i = rows_.size(); i-- > 0;) {
        if (i % n != t || stop) continue;
        auto r = callback(rows_[i], i);
        if (!r) {
          std::lock_guard lock(m);
          if (!first_error) first_error = r.error().display();
          stop = true;
        }
      }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < n; ++t) pool.emplace_back(work, t);
    for (auto& th : pool) th.join();
    if (first_error) return std::unexpected(*first_error);
    return {};
  }

  std::optional<std::string> fail_with_;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<SasCell>> rows_;
};

}  // namespace korvane::registers::testing
