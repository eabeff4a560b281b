// Settings the process environment gives, read in one place.
//
// Every variable the program honours is read through this module; the
// layers take the option records below (or records of their own filled from
// them, like the SAS7BDAT scan tunables and the Parquet tunables) instead of
// reading the environment themselves. Every call reads the environment anew,
// so a record reflects the environment at the time it is made; callers that
// want one value for the whole run keep the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::settings {

// The value of the environment variable `name`, exactly as set (not checked
// for valid UTF-8, not trimmed); absent when unset. The one place that reads
// the process environment.
std::optional<std::string> environment_value(std::string_view name);

// Settings of the SAS7BDAT reader.
struct SasReaderSettings {
  // SAS7BDAT_PARSE_PAGE_CHUNK: requested pages per scan chunk.
  std::uint64_t page_chunk = 8;
  // SAS7BDAT_PARSE_ROW_BATCH_SIZE: rows per batch for batching consumers.
  std::uint64_t row_batch_size = 1024;
  // SAS7BDAT_FULLROW_DECODE_PLAN equal to "legacy" (any case): decode rows
  // column by column instead of through the compiled full-row plan.
  bool legacy_decode_plan = false;
};
// The two sizes are read as positive decimals with an optional leading '+'
// (no white space); anything else keeps the default.
SasReaderSettings sas_reader_settings();

// Settings of the console.
struct ConsoleSettings {
  // NO_COLOR is set (to any value, also empty).
  bool no_color_set = false;
  // NO_COLOR is set to a non-empty value.
  bool no_color_nonempty = false;
};
ConsoleSettings console_settings();

// TAMSEL_SAS_PARALLEL_THREADS, trimmed, read as an unsigned decimal (optional
// "+"); unset, not UTF-8, unreadable or 0 gives 8; capped at 64.
std::uint64_t sas_parallel_threads();

// The raw-data catalogue files: "quarn_sas.txt", "eksterne_sas.txt", then the
// ';'-separated, trimmed, non-empty entries of TAMSEL_CATALOG_FILES (ignored
// when not UTF-8).
std::vector<std::string> catalog_files();

// Whether the variable holds, trimmed and in any case, "1", "on", "yes" or
// "true" (unset or not UTF-8: false).
bool flag(std::string_view name);

// TAMSEL_VERBOSE_PATHS or PIPELINE_VERBOSE_PATHS is a set flag.
bool verbose_paths();

}  // namespace korvane::settings
