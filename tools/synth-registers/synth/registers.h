// The files of a synthetic extract: for each register file its place under
// the output directory, its columns (names and types vary between files, as
// between real deliveries) and a generator of its rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "synth/model.h"
#include "synth/table_writer.h"

namespace korvane::synth {

// Receives the rows of one file. In a counting pass `fill()` is false: the
// generator then decides which rows exist but need not fill their cells.
class RowEmitter {
 public:
  virtual ~RowEmitter() = default;
  virtual bool fill() const = 0;
  // `record`: whether the register decoders give a record for the row (rows
  // without a person identifier give none).
  virtual Status emit(const std::vector<Cell>& row, bool record) = 0;
};

struct FileSpec {
  std::string register_name;       // "BEF", "LPR2_ADM", "LPR3_KONTAKTER", ...
  std::filesystem::path relative;  // under the output directory, without extension
  std::vector<Column> columns;
  std::function<Status(RowEmitter&)> generate;
  double cost = 0;  // rough work estimate, for scheduling the largest first
};

// The files of one format. CSV covers only the registers read from CSV
// (BEF, MFR and the vital registers).
std::vector<FileSpec> plan_files(const Population& pop, Format format);

}  // namespace korvane::synth
