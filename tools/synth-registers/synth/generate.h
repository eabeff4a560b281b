// Generating a whole synthetic extract: the register files in every asked
// format, the truth files beside them and a configuration for the layout.
//
//   out/data/raw/quarn/     BEF snapshots, LPR2 files (one a year)
//   out/data/raw/external/  population and relation tables, MFR, the vital
//                           registers, LPR3 files (one a year)
//   out/truth/children.csv  what was planted, one row per child
//   out/truth/files.csv     every file with its rows and decodable records
//   out/korvane.<format>.toml
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "synth/model.h"

namespace korvane::synth {

struct FileReport {
  std::filesystem::path relative;  // with extension, '/' separated
  std::string register_name;
  Format format = Format::Sas7bdat;
  std::int64_t rows = 0;
  std::int64_t records = 0;  // rows the register decoders turn into records
};

struct Report {
  std::vector<FileReport> files;  // in plan order
  std::int64_t persons = 0;
  std::int64_t children = 0;
  std::int64_t children_with_outcome = 0;
};

// Same options, same bytes, whatever the thread count.
Result<Report> generate_extract(const Options& options);

// The truth rows of the children (born in the extract's years), as CSV text.
std::string children_truth_csv(const Population& pop);

}  // namespace korvane::synth
