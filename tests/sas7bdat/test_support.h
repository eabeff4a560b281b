// Helpers shared by the reader tests: temporary files and row collection.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sas7bdat/sas7bdat.h"

namespace sas_test {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("korvane_sas_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using Row = std::vector<std::string>;

inline Row debug_row(std::span<const korvane::sas7bdat::CellValue> cells) {
  Row r;
  r.reserve(cells.size());
  for (const auto& c : cells) r.push_back(c.debug_string());
  return r;
}

// Every row in file order through a RowIterator, or the error text.
inline std::string read_all(const std::string& path, std::vector<Row>& rows,
                            korvane::sas7bdat::ReaderOptions options = {}) {
  using namespace korvane::sas7bdat;
  auto reader = SasReader::open(path, std::move(options));
  if (!reader) return reader.error().to_string();
  auto it = RowIterator::create(reader->file, *reader);
  if (!it) return it.error().to_string();
  for (;;) {
    auto row = it->next_row_cells();
    if (!row) return row.error().to_string();
    if (!*row) return {};
    rows.push_back(debug_row(**row));
  }
}

// A sink that keeps every row's debug form, thread-safely.
class CollectingSink final : public korvane::sas7bdat::RowSink {
 public:
  korvane::sas7bdat::SasStatus on_row(std::span<const korvane::sas7bdat::CellValue> cells) override {
    Row r = debug_row(cells);
    std::lock_guard<std::mutex> g(lock_);
    rows_.push_back(std::move(r));
    return {};
  }
  std::vector<Row> sorted() {
    std::lock_guard<std::mutex> g(lock_);
    auto copy = rows_;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(lock_);
    return rows_.size();
  }

 private:
  std::mutex lock_;
  std::vector<Row> rows_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace sas_test
