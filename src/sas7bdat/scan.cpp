#include "sas7bdat/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>

#include "sas7bdat/row_iterator.h"
#include "runtime/first_failure.h"
#include "sas7bdat/worker_threads.h"

namespace korvane::sas7bdat {

namespace {

using detail::acquire_threads;
using detail::budget_available;
using detail::release_threads;
using detail::worker_threads;
using detail::WorkersDone;

SasResult<RowIterator> make_iterator(const FileHandle& file, const SasReader& reader,
                                     const std::optional<Projection>& projection) {
  KORVANE_ASSIGN_OR_RETURN(auto it, RowIterator::create(file, reader));
  it.set_decode_options(0);
  if (projection) {
    KORVANE_RETURN_IF_ERROR(it.set_projection(projection->columns));
  }
  return it;
}

// The next row of the iterator with its place in the file; nullopt at the
// end. A row that cannot be located or decoded ends the iteration on it.
// A row the sink skipped on its bytes comes without cells.
struct PlacedRow {
  ScanPosition position;
  std::span<const CellValue> cells;
  bool skipped = false;
};

SasResult<std::optional<PlacedRow>> next_placed_row(RowIterator& it, RowSink& sink) {
  KORVANE_ASSIGN_OR_RETURN(auto pos, it.advance());
  if (!pos) return std::optional<PlacedRow>();
  auto bytes = it.locate(pos->index_on_page);
  if (!bytes) {
    it.fail_at(*pos);
    return std::unexpected(std::move(bytes).error());
  }
  if (sink.filters_rows() && sink.skip_row(*bytes)) {
    return std::optional<PlacedRow>(PlacedRow{ScanPosition{pos->page, pos->index_on_page}, {}, true});
  }
  auto cells = it.decode_row(*bytes);
  if (!cells) {
    it.fail_at(*pos);
    return std::unexpected(std::move(cells).error());
  }
  return std::optional<PlacedRow>(PlacedRow{ScanPosition{pos->page, pos->index_on_page}, *cells});
}

// Rows of the iterator's current range into the sink; counts into `delivered`.
SasStatus row_loop(RowIterator& it, RowSink& sink, std::uint64_t& delivered) {
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(auto row, next_placed_row(it, sink));
    if (!row) return {};
    if (!row->skipped) KORVANE_RETURN_IF_ERROR(sink.on_row(row->cells, row->position));
    ++delivered;
  }
}

// Workers claim chunks of pages in page order. A failure in chunk c stops the
// chunks after it, while the chunks before it are read to the end: a failure
// there is earlier in the file. The error reported is that of the first
// failing chunk, so the same file fails with the same error whatever the
// thread count and timing, the error a serial scan gives.
struct SharedScanState {
  FirstFailure failure;
  std::atomic<std::uint64_t> next_chunk{0};
};

struct UnorderedScanJob {
  std::string path;
  const SasReader* reader;
  SharedScanState* shared;
  RowSink* sink;
  const std::optional<Projection>* projection;
  std::uint64_t pages_per_chunk;
  std::uint64_t page_count;
};

struct WorkerOutcome {
  std::optional<SasError> error;
  // The chunk the error arose in (0 for one before any chunk: opening the file).
  std::uint64_t error_chunk = 0;
  std::uint64_t rows = 0;
  // Rows marked deleted that the worker passed over.
  std::uint64_t deleted = 0;
};

SasStatus worker_body(const UnorderedScanJob& job, WorkerOutcome& outcome, std::uint64_t& chunk) {
  chunk = 0;
  KORVANE_ASSIGN_OR_RETURN(auto file, FileHandle::open(job.path));
  KORVANE_ASSIGN_OR_RETURN(auto it, make_iterator(file, *job.reader, *job.projection));
  struct CountDeleted {
    const RowIterator& it;
    std::uint64_t& deleted;
    ~CountDeleted() { deleted = it.deleted_rows(); }
  } count_deleted{it, outcome.deleted};
  std::uint64_t& rows = outcome.rows;
  SharedScanState& shared = *job.shared;
  for (;;) {
    chunk = shared.next_chunk.fetch_add(1);
    if (shared.failure.passed(chunk)) return {};
    std::uint64_t first;
    if (__builtin_mul_overflow(chunk, job.pages_per_chunk, &first) || first >= job.page_count) return {};
    std::uint64_t end;
    if (__builtin_add_overflow(first, job.pages_per_chunk, &end)) end = UINT64_MAX;
    end = std::min(end, job.page_count);
    KORVANE_RETURN_IF_ERROR(it.set_page_range(first, end));
    for (std::uint64_t k = 0;; ++k) {
      if (k % 64 == 0 && shared.failure.passed(chunk)) return {};
      KORVANE_ASSIGN_OR_RETURN(auto row, next_placed_row(it, *job.sink));
      if (!row) break;
      if (!row->skipped) KORVANE_RETURN_IF_ERROR(job.sink->on_row(row->cells, row->position));
      ++rows;
    }
  }
}

void run_worker(UnorderedScanJob job, WorkerOutcome& outcome) {
  SasStatus result;
  std::uint64_t chunk = 0;
  try {
    result = worker_body(job, outcome, chunk);
  } catch (...) {
    result = sas_fail(SasError::invalid_configuration("unordered parallel row scan worker panicked"));
  }
  if (!result) {
    outcome.error = std::move(result).error();
    outcome.error_chunk = chunk;
    job.shared->failure.fail(chunk);
  }
}

SasResult<std::uint64_t> serial_scan(const std::string& path, const SasReader& reader,
                                     const std::optional<Projection>& projection, RowSink& sink) {
  KORVANE_ASSIGN_OR_RETURN(auto file, FileHandle::open(path));
  KORVANE_ASSIGN_OR_RETURN(auto it, make_iterator(file, reader, projection));
  std::uint64_t delivered = 0;
  KORVANE_RETURN_IF_ERROR(row_loop(it, sink, delivered));
  KORVANE_RETURN_IF_ERROR(reader.check_rows_read(delivered, it.deleted_rows()));
  return delivered;
}

}  // namespace

ScanTunables ScanTunables::from_settings(const settings::SasReaderSettings& settings, std::uint64_t threads) {
  ScanTunables t;
  t.threads = threads;
  t.page_chunk = settings.page_chunk;
  t.row_batch_size = settings.row_batch_size;
  return t;
}

ScanTunables ScanTunables::from_env(std::uint64_t threads) {
  return from_settings(settings::sas_reader_settings(), threads);
}

SasResult<std::optional<Projection>> Projection::from_query(const QueryShape& query) {
  if (query.mode == 1) return std::optional<Projection>();
  if (query.mode != 2 || !query.columns)
    return sas_fail(SasError::invalid_configuration(fmt::format("unsupported query mode {}", query.mode)));
  if (query.reader != nullptr) {
    for (std::uint32_t k : *query.columns) {
      if (k >= query.reader->columns.size())
        return sas_fail(SasError::invalid_configuration(fmt::format(
            "projected column {} does not exist (the data set has {} columns)", k, query.reader->columns.size())));
    }
  }
  return std::optional<Projection>(Projection{*query.columns});
}

void set_scan_thread_budget(std::uint64_t threads) {
  static std::atomic<std::int64_t> limit(
      static_cast<std::int64_t>(std::max<unsigned>(64, std::thread::hardware_concurrency())));
  const auto next = static_cast<std::int64_t>(threads);
  const std::int64_t previous = limit.exchange(next);
  budget_available().fetch_add(next - previous);
}

std::uint64_t scan_threads_available() {
  const std::int64_t v = budget_available().load();
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

SasResult<std::uint64_t> scan_ordered(const SasReader& reader, const std::optional<Projection>& projection,
                                      RowSink& sink) {
  KORVANE_RETURN_IF_ERROR(reader.file.seek(0));
  KORVANE_ASSIGN_OR_RETURN(auto it, make_iterator(reader.file, reader, projection));
  std::uint64_t delivered = 0;
  KORVANE_RETURN_IF_ERROR(row_loop(it, sink, delivered));
  KORVANE_RETURN_IF_ERROR(reader.check_rows_read(delivered, it.deleted_rows()));
  return delivered;
}

SasResult<std::uint64_t> SasReader::unordered_scan(std::uint64_t threads, RowSink& sink) const {
  if (threads >= 2 && !path) warn("unordered scan: parallelism downgraded to 1 for non-file-backed reader");
  if (threads < 2 || !path) return scan_ordered(*this, std::nullopt, sink);
  return parallel::scan_unordered(*path, *this, ScanTunables::from_env(threads), std::nullopt, sink);
}

namespace parallel {

SasResult<std::uint64_t> scan_unordered(const std::string& path, const SasReader& reader,
                                        const ScanTunables& tunables, const std::optional<Projection>& projection,
                                        RowSink& sink) {
  const std::uint64_t pages = reader.header.page_count;
  const std::uint64_t wanted = std::min<std::uint64_t>(pages, std::max<std::uint64_t>(tunables.threads, 1));
  if (pages == 0 || wanted < 2) return serial_scan(path, reader, projection, sink);
  const std::uint64_t granted = acquire_threads(wanted);
  if (granted < 2) {
    release_threads(granted);
    return serial_scan(path, reader, projection, sink);
  }

  const std::uint64_t requested = tunables.page_chunk == 8 ? 16 : tunables.page_chunk;
  const std::uint64_t pages_per_chunk = std::min(pages, std::max<std::uint64_t>(1, requested));

  SharedScanState shared;
  std::vector<WorkerOutcome> outcomes(granted);
  WorkersDone done;
  std::size_t started = 0;
  for (std::uint64_t i = 0; i < granted; ++i) {
    UnorderedScanJob job{path, &reader, &shared, &sink, &projection, pages_per_chunk, pages};
    WorkerOutcome& outcome = outcomes[started];
    done.add();
    const bool running = worker_threads().run([job, &outcome, &done] {
      run_worker(job, outcome);
      done.done();
    });
    if (!running) {
      done.done();
      // The system refused another thread: go on with the workers we have.
      reader.warn(fmt::format("SAS7BDAT scan of {}: could not start worker thread ({}); continuing with {} workers", path,
                              "the system refused a new thread", started));
      break;
    }
    ++started;
  }
  release_threads(granted - started);
  if (started == 0) return serial_scan(path, reader, projection, sink);

  done.wait();
  release_threads(started);

  std::uint64_t delivered = 0;
  std::uint64_t deleted = 0;
  WorkerOutcome* first_failure = nullptr;
  for (std::size_t i = 0; i < started; ++i) {
    WorkerOutcome& outcome = outcomes[i];
    if (outcome.error && (!first_failure || outcome.error_chunk < first_failure->error_chunk)) first_failure = &outcome;
    delivered += outcome.rows;
    deleted += outcome.deleted;
  }
  if (first_failure) return sas_fail(std::move(*first_failure->error));
  KORVANE_RETURN_IF_ERROR(reader.check_rows_read(delivered, deleted));
  return delivered;
}

}  // namespace parallel

}  // namespace korvane::sas7bdat
