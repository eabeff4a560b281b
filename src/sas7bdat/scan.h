// Reading every row of a data set into a RowSink: in file order on the calling
// thread, or by the unordered parallel scan over worker threads.
//
//   auto reader = SasReader::open(path);
//   auto sink = make_row_sink([&](std::span<const CellValue> row) -> SasStatus { ...; return {}; });
//   SasResult<std::uint64_t> rows = reader->unordered_scan(threads, sink);
//
// Every scan hands each row to the sink's positioned on_row with the row's
// place in the file (see ScanPosition).
//
// Every scan checks the number of rows it delivered against the data set's
// row count: a difference is an error, never a silently shorter result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/settings.h"
#include "sas7bdat/reader.h"
#include "sas7bdat/row_sink.h"

namespace korvane::sas7bdat {

// Tunables of one scan.
struct ScanTunables {
  std::uint64_t threads = 8;
  // Requested pages per chunk; the default 8 means 16 (see scan_unordered).
  std::uint64_t page_chunk = 8;
  // Rows per batch for consumers that collect rows in batches; the scan
  // itself hands rows to the sink one at a time.
  std::uint64_t row_batch_size = 1024;

  // `threads` unchanged; the page chunk and row batch size of `settings`.
  static ScanTunables from_settings(const settings::SasReaderSettings& settings, std::uint64_t threads);
  // The same from the environment as the settings module reads it
  // (SAS7BDAT_PARSE_PAGE_CHUNK, default 8; SAS7BDAT_PARSE_ROW_BATCH_SIZE,
  // default 1024; see runtime/settings.h).
  static ScanTunables from_env(std::uint64_t threads);
};

// What a reader asks of a scan: mode 1 is every column in file order (no
// projection); mode 2 is the listed columns, in the listed order.
struct QueryShape {
  const SasReader* reader = nullptr;
  std::optional<std::vector<std::uint32_t>> columns;
  std::uint8_t mode = 1;
};

struct Projection {
  std::vector<std::uint32_t> columns;
  // Mode 1: no projection. Mode 2: the listed columns (each must exist).
  // Other modes, or mode 2 without columns: InvalidConfiguration.
  static SasResult<std::optional<Projection>> from_query(const QueryShape& query);
};

// Process-wide budget of scan worker threads shared by all concurrent scans
// (64 or the number of logical processors, whichever is larger). A scan takes
// what it can get and runs with fewer workers, or serially, when the budget
// is spent.
void set_scan_thread_budget(std::uint64_t threads);
std::uint64_t scan_threads_available();

// The ordered path: every row in file order on the calling thread, through
// the reader's own file handle (rewound first). Returns the rows delivered.
SasResult<std::uint64_t> scan_ordered(const SasReader& reader, const std::optional<Projection>& projection,
                                      RowSink& sink);

namespace parallel {

// The unordered parallel scan. Workers W = min(page count, threads, budget);
// with fewer than 2 the rows are read serially on the calling thread through a
// handle of its own. Otherwise each worker opens its own handle on `path`,
// claims chunks of pages from a shared counter and hands every row to `sink`,
// concurrently and in no fixed order. The first error in worker order is
// returned (a worker that throws gives "unordered parallel row scan worker
// panicked"); an error stops the other workers. All workers are joined before
// it returns. A worker thread that cannot be started lowers the worker count.
// Every row comes with its ScanPosition, so a consumer that needs file order
// can restore it from the positions.
SasResult<std::uint64_t> scan_unordered(const std::string& path, const SasReader& reader,
                                        const ScanTunables& tunables, const std::optional<Projection>& projection,
                                        RowSink& sink);

}  // namespace parallel

}  // namespace korvane::sas7bdat
