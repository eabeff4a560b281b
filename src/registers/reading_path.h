// The reading path every register reader shares: the format chosen from the
// extension, the SAS7BDAT scan into the register's row sink, the Parquet
// stream of mapped columns decoded batch by batch on the worker pool, the
// skip budget and the drain of the sink in file row order. A register
// supplies its column map, its record type, its SAS row sink and its Parquet
// batch decoder; both decoders receive the read's RegisterReadContext.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/parquet_reader.h"
#include "columnar/record_batch.h"
#include "registers/keep_filters.h"
#include "registers/parquet_cells.h"
#include "registers/read_errors.h"
#include "registers/record_sink.h"
#include "registers/records.h"
#include "registers/sas_source.h"
#include "registers/source_format.h"

namespace korvane::registers {

template <class T>
using ParquetResult = std::expected<T, RegisterFieldError>;
using Columns = std::vector<columnar::ArrayPtr>;

// ---- Parquet register files -------------------------------------------------------------------

// A Parquet register file opened for reading: its column index (all
// top-level columns, in file order), their names and types. Only the footer
// is read; the rows come batch by batch from a ParquetRegisterStream.
struct ParquetRegisterFile {
  std::shared_ptr<const columnar::ParquetFile> file;
  ColumnIndex index;
  std::vector<std::string> names;
  std::vector<columnar::DataType> types;
};
// The error is the library's own.
Result<ParquetRegisterFile> open_parquet_register_file(const std::filesystem::path& path);
// The column index of a Parquet file, from its footer only.
Result<ColumnIndex> parquet_column_names(const std::filesystem::path& path);

// One record batch of a register file holding only the mapped columns; each
// column sits at its position in the file (the other slots are empty), so
// row decoders address cells by file column position.
struct ParquetRegisterBatch {
  Columns columns;
  std::int64_t num_rows = 0;
};

// Reads the mapped columns of a register file as a stream of batches in file
// row order (batches of the reader batch size of the Parquet tunables, capped
// at the file's row count); the reader decodes a bounded number of row groups
// ahead, so memory does not grow with the file.
class ParquetRegisterStream {
 public:
  // `read_ahead_row_groups` as in columnar::ParquetReadOptions (0: the reader's own choice);
  // with `row_filter`, the batches hold only the rows it selects.
  static Result<ParquetRegisterStream> open(const ParquetRegisterFile& file, std::vector<std::size_t> positions,
                                            int read_ahead_row_groups = 0,
                                            std::shared_ptr<const columnar::RowFilter> row_filter = nullptr);
  // The next batch, or nullopt at the end; the error is the library's own.
  Result<std::optional<ParquetRegisterBatch>> next();

 private:
  explicit ParquetRegisterStream(columnar::ParquetBatchReader reader) : reader_(std::move(reader)) {}
  columnar::ParquetBatchReader reader_;
  std::vector<std::size_t> slots_;  // file position of each column the reader returns
  std::size_t width_ = 0;           // number of columns of the file
};

// ---- The context of a register read -------------------------------------------------------------

// A register without a keep filter.
struct NoKeepFilter {};

// What a register's SAS row sink receives with every row, and what its
// Parquet batch decoder holds: the register text, the read's skip log (for
// the registers that count and skip rows), the resolved column positions,
// the keep filter (none keeps every row), the file's sink and, for the
// relation tables, the counter of rows dropped for a missing identifier.
// Shared read-only by all decoding threads; only the counters and the sink
// change.
template <class Sink, class ColumnMap, class Filter = NoKeepFilter>
struct RegisterReadContext {
  std::string_view register_text;
  SkipLog* skip_log = nullptr;
  const ColumnMap& columns;
  const Filter* filter = nullptr;
  Sink& sink;
  std::atomic<std::uint64_t>* dropped_rows = nullptr;
};

// Outcome of one SAS row: success, or the failure that stops the scan.
using SasRowStatus = std::expected<void, SasSinkFailure>;
// Outcome of one Parquet batch: success, or the row error that stops the read.
using ParquetBatchStatus = std::expected<void, RegisterFieldError>;

namespace reading {

// ---- SAS7BDAT ------------------------------------------------------------------------------------

std::size_t sas_scan_threads();

// Has `source` pass over the rows whose key cell at `position` `skip`
// rejects, before they are decoded. `skip` gets the cell's text as stored
// (untrimmed) from a character column, and from a numeric column the text
// sas_value_to_string makes of the number, "" for a missing value: what the
// row's decoding would read as the key. Registers whose keys (person ids,
// contact ids) come as numbers in some extracts are filtered like those
// holding texts.
void skip_rows_by_key_text(SasSource& source, std::size_t position, std::function<bool(std::string_view)> skip);

// Runs the scan and checks the skip budget (when the register keeps a skip
// log); the records stay in the sink.
template <class RowFn>
ParquetResult<void> run_sas_scan(std::string_view reg, SasSource& source, const SkipLog* log, RowFn&& row_fn,
                                 ErrorWording wording = ErrorWording::Register) {
  auto scanned = source.scan(sas_scan_threads(), [&](SasRow row, std::uint64_t ordinal) { return row_fn(row, ordinal); });
  if (!scanned) return std::unexpected(sas_scan_error(wording, reg, scanned.error().text));
  if (log) {
    if (auto budget = check_skip_budget(*log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  }
  return {};
}

// Runs the scan, checks the skip budget (when the register keeps a skip
// log) and drains the sink in file row order.
template <class Record, class RowFn>
ParquetResult<std::vector<Record>> run_sas_read(std::string_view reg, SasSource& source, const SkipLog* log,
                                                UnorderedRecordSink<Record>& sink, RowFn&& row_fn) {
  auto scanned = run_sas_scan(reg, source, log, row_fn);
  KORVANE_RETURN_IF_ERROR(scanned);
  auto drained = sink.drain();
  if (!drained) return std::unexpected(drain_error(reg, kSasSinkPoisoned));
  return std::move(*drained);
}

// A column map failure carried as a reader error (population table, vital registers).
RegisterFieldError carried_map_failure(std::string_view reg, const RegisterFieldError& error);

// Push for the registers whose sinks put the converted sink error into the
// shard error (population, BEF, MFR, vital).
template <class Record>
SasRowStatus push_converted(std::string_view reg, UnorderedRecordSink<Record>& sink, Record record,
                            std::uint64_t ordinal) {
  if (sink.push(std::move(record), ordinal)) return {};
  return std::unexpected(shard_error(reg, push_error(ErrorWording::Register, reg, kSasSinkPoisoned).to_string()));
}

// Push for the patient-register sinks (the sink error itself in the shard error).
template <class Record>
SasRowStatus push_plain(std::string_view reg, UnorderedRecordSink<Record>& sink, Record&& record, std::uint64_t ordinal) {
  if (sink.push(std::move(record), ordinal)) return {};
  const RegisterFieldError refused = push_error(ErrorWording::PatientRegister, reg, kSasSinkPoisoned);
  return std::unexpected(shard_error(reg, refused.to_string()));
}

// The skip rule of a row error in a register with a skip log.
SasRowStatus row_error(std::string_view reg, SkipLog& log, const RegisterFieldError& error);

template <class Fn>
auto with_sas(std::string_view reg, const std::filesystem::path& path, Fn&& fn,
              ErrorWording wording = ErrorWording::Register) -> decltype(fn(std::declval<SasSource&>())) {
  auto source = open_sas_source(path);
  if (!source) return std::unexpected(sas_open_error(wording, reg, path, source.error().text));
  return fn(**source);
}

// Format dispatch: CSV refused, SAS7BDAT and Parquet by their readers.
template <class SasFn, class ParquetFn>
auto dispatch(std::string_view reg, const std::filesystem::path& path, bool shard_wording, SasFn&& sas,
              ParquetFn&& parquet) -> decltype(sas(std::declval<SasSource&>())) {
  const auto format = source_format_from_path(path);
  if (!format) return std::unexpected(unsupported_extension_error(reg, format.error()));
  switch (*format) {
    case SourceFormat::Csv: return std::unexpected(csv_refused_error(reg, path, shard_wording));
    case SourceFormat::Parquet: return parquet();
    case SourceFormat::Sas7bdat: break;
  }
  return with_sas(reg, path, sas);
}

// The patient registers' format dispatch: a file whose extension is
// "parquet" (in any case) is read as Parquet, every other one is opened as
// SAS7BDAT (a CSV file fails there), with the failures worded as
// ErrorWording::PatientRegister says.
template <class SasFn, class ParquetFn>
auto dispatch_lpr(std::string_view reg, const std::filesystem::path& path, SasFn&& sas, ParquetFn&& parquet)
    -> decltype(sas(std::declval<SasSource&>())) {
  const auto format = source_format_from_path(path);
  if (format && *format == SourceFormat::Parquet) return parquet();
  return with_sas(reg, path, sas, ErrorWording::PatientRegister);
}

// ---- Parquet -------------------------------------------------------------------------------------

struct TypedColumn {
  std::optional<std::size_t> position;
  FieldShape shape;
};

// Every mapped column must convert to its field's type; a register never
// reads a column it cannot use as silently blank values. Adds the positions
// of the mapped columns, the only ones read from the file, to `positions`.
ParquetBatchStatus check_column_types(std::string_view reg, const std::filesystem::path& path,
                                      const ParquetRegisterFile& f, std::vector<std::size_t>& positions,
                                      std::span<const TypedColumn> columns);
inline ParquetBatchStatus check_column_types(std::string_view reg, const std::filesystem::path& path,
                                             const ParquetRegisterFile& f, std::vector<std::size_t>& positions,
                                             std::initializer_list<TypedColumn> columns) {
  return check_column_types(reg, path, f, positions, std::span<const TypedColumn>(columns.begin(), columns.size()));
}

// The columns among `columns` whose floating-point values feed 32-bit
// integer fields, and the text columns of integer fields that read no text
// as such (FieldShape::Int32). Such a column is read only when every value is
// a whole number within the field's range (pandas writes an integer column
// with gaps as doubles, and a SAS character variable as text):
// check_whole_numbers tells, batch by batch.
std::vector<std::size_t> converted_integer_columns(const ParquetRegisterFile& f, std::span<const TypedColumn> columns);
// The first value of those columns in `batch` that is no whole number within
// 32 bits fails the read, naming the file, the column, its type and the value
// (not a number, and a blank text, is a missing value).
ParquetBatchStatus check_whole_numbers(std::string_view reg, const std::filesystem::path& path,
                                       const ParquetRegisterFile& f, const ParquetRegisterBatch& batch,
                                       std::span<const std::size_t> converted_columns);

// The rows of a patient-register file an event keep filter may keep, told
// by their person column alone: a row whose person, trimmed, is not blank
// and fails keep_event_person is left out as the file is read (every reader
// of the register drops such a row); the others are decoded and judged by
// the reader's own rules. None without a person set to keep, or when the
// person column holds no text.
std::shared_ptr<const columnar::RowFilter> event_person_row_filter(const ParquetRegisterFile& f,
                                                                   std::optional<std::size_t> person_column,
                                                                   const EventKeepFilter* filter);

// Batches decoded together: enough to keep every worker busy, few enough
// that only a small window of the file is in memory at once.
std::size_t decode_window();

// Files streamed at the same time (a step reading several files at once)
// share one decode budget instead of holding a whole window each: while it
// lives, a stream counts as active. A lone stream decodes decode_window()
// batches at a time; streams read together decode one worker's worth of
// batches between them (decode_window() / (2 x active streams) each, at
// least one), since their row groups keep the pool busy as well, and a
// stream that starts while others are active has its reader decode one row
// group ahead instead of several. Memory then stays bounded however many
// files are read at once; the records do not depend on the share.
class DecodeWindowShare {
 public:
  DecodeWindowShare();
  ~DecodeWindowShare();
  DecodeWindowShare(const DecodeWindowShare&) = delete;
  DecodeWindowShare& operator=(const DecodeWindowShare&) = delete;
  // This stream's share now, in batches (1 .. decode_window()).
  std::size_t batches() const;
  // Whether other streams are active.
  bool shared() const;
};

// Streams the mapped columns of the file without a record sink:
// `batch_fn(batch, ordinal of its first row, slot)` decodes the batch at
// place `slot` (below decode_window()) of the current window of batches on
// the worker pool, one batch per unit of work; once every batch of the window is decoded,
// `window_fn(count)` runs on the calling thread and takes the results of
// places 0 .. count-1 in this order, which is file row order. Only one window
// of batches, and what `batch_fn` keeps of them, is in memory at once. The
// first failure in batch order is reported and no later batch is read. With
// `row_filter`, the batches hold only the rows it selects (and the ordinals
// count those rows).
template <class BatchFn, class WindowFn>
ParquetBatchStatus stream_batches_in_order(std::string_view reg, const std::filesystem::path& path,
                                           const ParquetRegisterFile& f, std::vector<std::size_t> positions,
                                           BatchFn&& batch_fn, WindowFn&& window_fn,
                                           std::shared_ptr<const columnar::RowFilter> row_filter = nullptr,
                                           ErrorWording wording = ErrorWording::Register) {
  const DecodeWindowShare share;
  auto stream = ParquetRegisterStream::open(f, std::move(positions), share.shared() ? 1 : 0, std::move(row_filter));
  if (!stream) return std::unexpected(parquet_read_error(wording, reg, path, stream.error().to_string()));
  std::vector<ParquetRegisterBatch> window;
  std::vector<std::uint64_t> first_row;
  std::uint64_t next_row = 0;
  bool at_end = false;
  while (!at_end) {
    window.clear();
    first_row.clear();
    const std::size_t window_size = share.batches();
    while (window.size() < window_size) {
      auto batch = stream->next();
      if (!batch) return std::unexpected(parquet_read_error(wording, reg, path, batch.error().to_string()));
      if (!*batch) {
        at_end = true;
        break;
      }
      first_row.push_back(next_row);
      next_row += static_cast<std::uint64_t>((*batch)->num_rows);
      window.push_back(std::move(**batch));
    }
    if (window.empty()) break;
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::optional<std::pair<std::size_t, RegisterFieldError>> failure;
    try {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, window.size(), 1), [&](const auto& range) {
        for (std::size_t b = range.begin(); b != range.end(); ++b) {
          if (stop.load()) return;
          auto r = batch_fn(window[b], first_row[b], b);
          if (!r) {
            std::lock_guard lock(failure_mutex);
            if (!failure || failure->first > b) failure.emplace(b, std::move(r.error()));
            stop = true;
            return;
          }
        }
      });
    } catch (const std::exception& e) {
      return std::unexpected(decoder_fatal_error(reg, std::string("batch decoding failed: ") + e.what()));
    }
    if (failure) return std::unexpected(decoder_error(wording, reg, failure->second));
    window_fn(window.size());
  }
  return {};
}

// Streams the mapped columns of the file and decodes the batches on the
// worker pool (stream_batches_in_order) with `batch_fn(batch, ordinal of its
// first row)`, which pushes into the sink. The skip budget is checked once,
// after every batch; the records come out in file row order. With
// `row_filter`, only the rows it selects reach `batch_fn`.
template <class Record, class BatchFn>
ParquetResult<std::vector<Record>> decode_batches(std::string_view reg, const std::filesystem::path& path,
                                                  const ParquetRegisterFile& f, std::vector<std::size_t> positions,
                                                  const SkipLog* log, UnorderedRecordSink<Record>& sink,
                                                  BatchFn&& batch_fn,
                                                  std::shared_ptr<const columnar::RowFilter> row_filter = nullptr,
                                                  ErrorWording wording = ErrorWording::Register) {
  auto streamed = stream_batches_in_order(
      reg, path, f, std::move(positions),
      [&](const ParquetRegisterBatch& batch, std::uint64_t first_row, std::size_t) {
        return batch_fn(batch, first_row);
      },
      [](std::size_t) {}, std::move(row_filter), wording);
  KORVANE_RETURN_IF_ERROR(streamed);
  if (log) {
    if (auto budget = check_skip_budget(*log); !budget) return std::unexpected(budget_error(reg, budget.error()));
  }
  auto drained = sink.drain();
  if (!drained) return std::unexpected(drain_error(wording, reg, kParquetSinkPoisoned));
  return std::move(*drained);
}

template <class Record>
ParquetBatchStatus push_parquet(std::string_view reg, UnorderedRecordSink<Record>& sink, Record record,
                                std::uint64_t ordinal, ErrorWording wording = ErrorWording::Register) {
  if (sink.push(std::move(record), ordinal)) return {};
  return std::unexpected(push_error(wording, reg, kParquetSinkPoisoned));
}

template <class Fn>
auto with_parquet(std::string_view reg, const std::filesystem::path& path, Fn&& fn,
                  ErrorWording wording = ErrorWording::Register)
    -> decltype(fn(std::declval<const ParquetRegisterFile&>())) {
  auto file = open_parquet_register_file(path);
  if (!file) return std::unexpected(parquet_read_error(wording, reg, path, file.error().to_string()));
  return fn(*file);
}

// A text of a column read as the SAS conversions read texts: trimmed, blank gives none.
std::optional<std::string> trimmed_text(const Columns& c, std::optional<std::size_t> p, std::int64_t row);

// The failure of a register whose Parquet rows are never decoded here.
RegisterFieldError no_batch_decoding(std::string_view reg);


// ---- Patient registers -------------------------------------------------------------------------

// The SAS row sink of a patient register (no skip log: every row error is
// fatal): decode with `decode(row, columns)`, keep with `keep(record)`, push.
template <class Context, class Decode, class Keep>
SasRowStatus lpr_sas_row(const Context& context, SasRow row, std::uint64_t ordinal, Decode&& decode, Keep&& keep) {
  auto rec = decode(row, context.columns);
  if (!rec) return std::unexpected(lpr_decode_error(context.register_text, row_read_error(rec.error())));
  if (!keep(*rec)) return {};
  return push_plain(context.register_text, context.sink, std::move(*rec), ordinal);
}

// The Parquet batch decoder of a patient register: `decode(columns, row)`
// gives the record to keep, or none.
template <class Context, class Decode>
ParquetBatchStatus lpr_parquet_batch(const Context& context, const ParquetRegisterBatch& batch, std::uint64_t first_row,
                                     Decode&& decode) {
  for (std::int64_t row = 0; row < batch.num_rows; ++row) {
    auto rec = decode(batch.columns, row);
    if (!rec) continue;
    auto pushed = push_parquet(context.register_text, context.sink, std::move(*rec),
                               first_row + static_cast<std::uint64_t>(row), ErrorWording::PatientRegister);
    if (!pushed) return pushed;
  }
  return {};
}

// A patient-register SAS7BDAT scan: the columns resolved by the caller, the
// scan into `row_sink(context, row, ordinal)`; the records are left in the
// sink returned, for the caller to drain where they are to be held. Its
// failures are worded as ErrorWording::PatientRegister says.
template <class Record, class ColumnMap, class Filter, class RowSink>
ParquetResult<std::unique_ptr<UnorderedRecordSink<Record>>> scan_lpr_sas(
    std::string_view reg, SasSource& source, const std::expected<ColumnMap, RegisterFieldError>& columns,
    const Filter* filter, RowSink&& row_sink) {
  if (!columns) return std::unexpected(columns.error());
  auto sink = std::make_unique<UnorderedRecordSink<Record>>();
  const RegisterReadContext<UnorderedRecordSink<Record>, ColumnMap, Filter> context{reg, nullptr, *columns, filter,
                                                                                    *sink};
  auto scanned = run_sas_scan(
      reg, source, nullptr, [&](SasRow row, std::uint64_t ordinal) { return row_sink(context, row, ordinal); },
      ErrorWording::PatientRegister);
  KORVANE_RETURN_IF_ERROR(scanned);
  return sink;
}

// The records a SAS7BDAT scan left in its sink, drained in row order.
template <class Record>
ParquetResult<std::vector<Record>> drain_scanned(std::string_view reg,
                                                 ParquetResult<std::unique_ptr<UnorderedRecordSink<Record>>> sink) {
  KORVANE_RETURN_IF_ERROR(sink);
  auto drained = (**sink).drain();
  if (!drained) return std::unexpected(drain_error(ErrorWording::PatientRegister, reg, kSasSinkPoisoned));
  return std::move(*drained);
}

// A patient-register Parquet file: with_parquet and decode_batches (no skip
// log) with their failures worded as ErrorWording::PatientRegister says.
template <class Fn>
auto with_lpr_parquet(std::string_view reg, const std::filesystem::path& path, Fn&& fn) {
  return with_parquet(reg, path, std::forward<Fn>(fn), ErrorWording::PatientRegister);
}
template <class Record, class BatchFn>
ParquetResult<std::vector<Record>> decode_lpr_batches(std::string_view reg, const std::filesystem::path& path,
                                                      const ParquetRegisterFile& f, std::vector<std::size_t> positions,
                                                      UnorderedRecordSink<Record>& sink, BatchFn&& batch_fn,
                                                      std::shared_ptr<const columnar::RowFilter> row_filter = nullptr) {
  return decode_batches(reg, path, f, std::move(positions), nullptr, sink, std::forward<BatchFn>(batch_fn),
                        std::move(row_filter), ErrorWording::PatientRegister);
}

// A patient-register SAS7BDAT read: scan_lpr_sas, then the drain.
template <class Record, class ColumnMap, class Filter, class RowSink>
ParquetResult<std::vector<Record>> read_lpr_sas(std::string_view reg, SasSource& source,
                                                const std::expected<ColumnMap, RegisterFieldError>& columns,
                                                const Filter* filter, RowSink&& row_sink) {
  return drain_scanned<Record>(reg, scan_lpr_sas<Record>(reg, source, columns, filter, std::forward<RowSink>(row_sink)));
}

}  // namespace reading
}  // namespace korvane::registers
