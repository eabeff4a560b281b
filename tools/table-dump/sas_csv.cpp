/*
 * Turns a SAS7BDAT data set into CSV text, a column listing or a row count. The dump opens a
 * reader, writes the header, then hands the scan a sink that formats each row and either gathers
 * it for sorting or adds it to a shared output buffer. Scan threads may run that sink at once, so
 * both stores sit behind one mutex. What is left in them is written after the scan, followed by a
 * flush and a check of the stream.
 */
#include "sas_csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "columnar/csv.h"
#include "runtime/number_format.h"
#include "runtime/console.h"
#include "sas7bdat/sas7bdat.h"

namespace korvane::tools {

using namespace korvane::sas7bdat;

namespace {

void append_text_field(std::string_view s, std::string& out) { columnar::append_csv_field(out, s); }

// False once a write has failed (a full disk, a closed pipe); the caller
// reports it when it checks the stream at the end.
bool write_all(std::FILE* out, const std::string& s) {
  return s.empty() || std::fwrite(s.data(), 1, s.size(), out) == s.size();
}

}  // namespace

// A missing value appends nothing, so the separators alone mark its place: the cells 1, missing
// and "a,b" become 1,,"a,b" in a row.
void append_sas_cell(const CellValue& c, std::string& out) {
  switch (c.kind()) {
    case CellKind::Missing: return;
    case CellKind::Int32:
    case CellKind::Int64: fmt::format_to(std::back_inserter(out), "{}", c.as_int64()); return;
    case CellKind::Float64: out += format_shortest_positional(c.as_float64()); return;
    case CellKind::Text: append_text_field(c.as_text(), out); return;
    case CellKind::Date: out += c.as_date().to_string(); return;
    case CellKind::DateTime: out += c.as_datetime().to_string(); return;
    case CellKind::Time: out += c.as_time().to_string(); return;
  }
}

void append_sas_row(std::span<const CellValue> cells, std::string& out) {
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (k) out.push_back(',');
    append_sas_cell(cells[k], out);
  }
  out.push_back('\n');
}

namespace {

// The data set at `path`, its warnings on standard error.
Result<SasReader> open_sas(const std::string& path) {
  ReaderOptions reader_options;
  reader_options.on_warning = korvane::write_error_line;
  auto reader = SasReader::open(path, std::move(reader_options));
  if (!reader) return fail(reader.error().to_error().context(path));
  return std::move(*reader);
}

// Every row decoded with `threads` scan threads; their number.
Result<std::uint64_t> scan_count(const SasReader& reader, const std::string& path, std::uint64_t threads) {
  auto sink = make_row_sink([](std::span<const CellValue>) -> SasStatus { return {}; });
  auto scanned = reader.unordered_scan(threads, sink);
  if (!scanned) return fail(scanned.error().to_error().context(path));
  return *scanned;
}

}  // namespace

Status dump_sas7bdat(const std::string& path, const SasDumpOptions& options, std::FILE* out) {
  KORVANE_ASSIGN_OR_RETURN(auto reader, open_sas(path));
  // Tested before count_only, so the schema wins when both are set; neither mode reaches the CSV
  // header.
  if (options.schema_only) {
    for (const SasColumn& c : reader.columns) {
      // A column whose index has no entry counts as Numeric. The class then indexes names, so that
      // array must keep the order of the ColumnClass enumerators.
      const ColumnClass cls = c.index < reader.entries.size() ? reader.entries[c.index].column_class : ColumnClass::Numeric;
      static const char* names[] = {"number", "date", "datetime", "time", "text"};
      fmt::print(out, "{},{},{}\n", c.name, names[static_cast<int>(cls)], c.format ? c.format->name : "");
    }
    return {};
  }
  if (options.count_only) {
    KORVANE_ASSIGN_OR_RETURN(const std::uint64_t rows, scan_count(reader, path, options.threads));
    fmt::print(out, "{}\n", rows);
    return {};
  }
  std::string header;
  for (std::size_t k = 0; k < reader.columns.size(); ++k) {
    if (k) header.push_back(',');
    append_text_field(reader.columns[k].name, header);
  }
  header.push_back('\n');

  std::mutex lock;
  std::vector<std::string> lines;
  std::string pending;
  const bool collect = options.sort;
  auto sink = make_row_sink([&](std::span<const CellValue> cells) -> SasStatus {
    // One buffer per scan thread lets rows be formatted outside the lock, which then covers just
    // the append and an occasional write.
    thread_local std::string line;
    line.clear();
    append_sas_row(cells, line);
    std::lock_guard<std::mutex> g(lock);
    if (collect) {
      lines.push_back(line);
    } else {
      pending += line;
      // Rows go out in batches once 65536 bytes are reached; the row that crosses the limit stays
      // whole in its batch.
      if (pending.size() >= (1u << 16)) {
        if (!write_all(out, pending)) return std::unexpected(SasError::io(std::strerror(errno)));
        pending.clear();
      }
    }
    return {};
  });
  // Written before the scan starts, so no row can precede it, and kept out of the sort. A failure
  // here leaves the stream's error flag set, which the ferror test below picks up.
  write_all(out, header);
  auto scanned = reader.unordered_scan(options.threads, sink);
  // On a failed scan the gathered or pending rows are dropped, though the header and earlier
  // batches may already be out.
  if (!scanned) return fail(scanned.error().to_error().context(path));
  bool write_ok = true;
  if (collect) {
    std::sort(lines.begin(), lines.end());
    for (const auto& l : lines) write_ok = write_ok && write_all(out, l);
  } else {
    write_ok = write_all(out, pending);
  }
  // The flush brings out write errors that stdio buffering would otherwise hide until the file is
  // closed.
  const bool written = write_ok && std::fflush(out) == 0 && !std::ferror(out);
  if (!written) return fail(fmt::format("{}: cannot write the output: {}", path, std::strerror(errno)));
  return {};
}

Result<std::uint64_t> count_sas7bdat_rows(const std::string& path, std::uint64_t threads) {
  KORVANE_ASSIGN_OR_RETURN(auto reader, open_sas(path));
  return scan_count(reader, path, threads);
}

}  // namespace korvane::tools
