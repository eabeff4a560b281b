// The SAS7BDAT side of a register read: an opened data set with its column
// names, scanned row by row into a row callback.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "registers/read_errors.h"
#include "registers/sas_values.h"

namespace korvane::registers {

// Called for every row with its cells (all columns, file order) and the
// row's ordinal, which orders rows as the file does. May run on several
// threads at once.
using SasRowCallback = std::function<std::expected<void, SasSinkFailure>(SasRow row, std::uint64_t ordinal)>;

class SasSource {
 public:
  virtual ~SasSource() = default;
  virtual const std::vector<std::string>& column_names() const = 0;
  // Scans every row with up to `threads` threads, taken from the reader's
  // process-wide scan-thread budget (fewer than 2: in file order on the
  // calling thread). The error is the reader's error text; a
  // callback failure comes back as its display.
  virtual std::expected<void, std::string> scan(std::size_t threads, const SasRowCallback& callback) = 0;
};

// Opens a SAS7BDAT data set; the error is the reader's error text.
std::expected<std::unique_ptr<SasSource>, std::string> open_sas_source(const std::filesystem::path& path);

}  // namespace korvane::registers
