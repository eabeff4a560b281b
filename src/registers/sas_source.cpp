// The SAS7BDAT source of the register reading path. With several threads the
// rows come from the reader's parallel scan; every row carries its place in
// the file as its ordinal, so the records can be put back into file order.
#include "registers/sas_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <optional>
#include <functional>

#include "runtime/console.h"
#include "sas7bdat/cell_decode.h"
#include "sas7bdat/sas7bdat.h"

namespace korvane::registers {
namespace {

namespace sas = korvane::sas7bdat;

// Writes the cell's value into `out` field by field: every row of a scan
// passes through here, and a cell built aside and copied in costs a stall on
// each copy.
inline void put_cell(const sas::CellValue& v, SasCell& out) {
  out.number = 0;
  out.integer = 0;
  out.text = {};
  switch (v.kind()) {
    case sas::CellKind::Missing: out.kind = SasCell::Kind::Missing; return;
    case sas::CellKind::Float64:
      out.kind = SasCell::Kind::Float64;
      out.number = v.as_float64();
      return;
    case sas::CellKind::Int32:
      out.kind = SasCell::Kind::Int32;
      out.integer = v.as_int32();
      return;
    case sas::CellKind::Int64:
      out.kind = SasCell::Kind::Int64;
      out.integer = v.as_int64();
      return;
    case sas::CellKind::Text:
      out.kind = SasCell::Kind::Text;
      out.text = v.as_text();
      return;
    case sas::CellKind::Date:
      out.kind = SasCell::Kind::Date;
      out.integer = v.as_date().days_since_1970;
      return;
    case sas::CellKind::DateTime:
      out.kind = SasCell::Kind::DateTime;
      out.integer = v.as_datetime().seconds_since_1970;
      return;
    case sas::CellKind::Time: out.kind = SasCell::Kind::Time; return;
  }
  out.kind = SasCell::Kind::Missing;
}

// The cells a scan decodes: every column, or the projected positions, whose
// cells are put back at their columns' places in a row of full width.
struct CellLayout {
  std::size_t width = 0;
  std::vector<std::uint32_t> projection;  // empty: every column

  // Puts `cells` (as decoded) into `buffer`. A buffer laid out for another
  // scan is reset first, so that no cell of another file shows through.
  void fill(std::span<const sas::CellValue> cells, std::vector<SasCell>& buffer, bool fresh) const {
    if (projection.empty()) {
      buffer.resize(cells.size());
      for (std::size_t i = 0; i < cells.size(); ++i) put_cell(cells[i], buffer[i]);
      return;
    }
    if (fresh) buffer.assign(width, SasCell::missing());
    for (std::size_t i = 0; i < cells.size(); ++i) put_cell(cells[i], buffer[projection[i]]);
  }
};

// Rows passed over on one character cell's stored bytes.
struct RowTextFilter {
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  std::function<bool(std::string_view)> skip;

  // True when the row is to be passed over. A cell outside the row, or one
  // whose bytes are not plain ASCII (the decoder would convert or repair
  // them), is never passed over: its row is decoded as any other.
  bool skips(std::span<const std::uint8_t> row) const {
    if (offset > row.size() || width > row.size() - offset) return false;
    const std::uint8_t* p = row.data() + offset;
    std::size_t n = width;
    // As the decoder reads a text cell: trailing blanks and NULs dropped.
    while (n > 0 && (p[n - 1] == 0x00 || p[n - 1] == 0x20)) --n;
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] & 0x80) return false;
    }
    return skip(std::string_view(reinterpret_cast<const char*>(p), n));
  }
};

// Rows passed over on one numeric cell's stored bytes, decoded alone as the
// row's decoder would decode it.
struct RowNumberFilter {
  std::uint64_t offset = 0;
  std::uint32_t width = 0;
  sas::ColumnClass column_class = sas::ColumnClass::Numeric;
  bool big_endian = false;
  std::function<bool(const SasCell&)> skip;

  bool skips(std::span<const std::uint8_t> row) const {
    if (offset > row.size() || width > row.size() - offset) return false;
    // A numeric cell has no text: the decoder needs no text context.
    const sas::CellValue value =
        sas::decode_cell(column_class, width, row.data() + offset, big_endian, sas::TextContext{nullptr, nullptr});
    SasCell cell;
    put_cell(value, cell);
    return skip(cell);
  }
};

// The one cell a scan passes rows over on, at column `position`.
struct RowFilter {
  std::size_t position = 0;
  std::optional<RowTextFilter> text;
  std::optional<RowNumberFilter> number;

  bool skips(std::span<const std::uint8_t> row) const { return text ? text->skips(row) : number->skips(row); }
};

// Hands one decoded row to the callback as SasCells.
std::expected<void, SasSourceError> deliver(std::span<const sas::CellValue> cells, const CellLayout& layout,
                                         std::vector<SasCell>& buffer, bool fresh, std::uint64_t ordinal,
                                         const SasRowCallback& callback) {
  layout.fill(cells, buffer, fresh);
  auto r = callback(buffer, ordinal);
  KORVANE_RETURN_IF_ERROR_WITH(r, SasSourceError::from_callback);
  return {};
}

// Numbers the parallel scans, so a worker thread's row buffer is reset when
// it starts on the rows of another scan.
std::atomic<std::uint64_t> g_scan_number{0};

// Hands the rows of a parallel scan to the callback, with the ordinal of each
// row's place in the file. A callback failure becomes the scan's error with
// the same display, so the scan stops and reports it.
class CallbackSink final : public sas::RowSink {
 public:
  CallbackSink(const SasRowCallback& callback, const CellLayout& layout, const RowFilter* filter)
      : callback_(callback), layout_(layout), filter_(filter), scan_(g_scan_number.fetch_add(1) + 1) {}

  bool filters_rows() const override { return filter_ != nullptr; }
  bool skip_row(std::span<const std::uint8_t> row) override { return filter_->skips(row); }

  sas::SasStatus on_row(std::span<const sas::CellValue>) override {
    return sas::sas_fail(sas::SasError::invalid_configuration("register rows need their place in the file"));
  }

  sas::SasStatus on_row(std::span<const sas::CellValue> cells, sas::ScanPosition position) override {
    thread_local std::vector<SasCell> buffer;
    thread_local std::uint64_t buffer_scan = 0;
    const bool fresh = buffer_scan != scan_;
    buffer_scan = scan_;
    layout_.fill(cells, buffer, fresh);
    auto r = callback_(buffer, position.ordinal());
    if (!r) return sas::sas_fail(sas::SasError::invalid_configuration(std::move(r.error().details)));
    return {};
  }

 private:
  const SasRowCallback& callback_;
  const CellLayout& layout_;
  const RowFilter* filter_;
  std::uint64_t scan_;
};

class ReaderSource final : public SasSource {
 public:
  ReaderSource(std::string path, sas::SasReader reader) : path_(std::move(path)), reader_(std::move(reader)) {
    for (const auto& c : reader_.columns) names_.push_back(c.name);
    layout_.width = names_.size();
  }

  void read_only(std::vector<std::size_t> positions) override {
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    layout_.projection.clear();
    // Positions beyond the row are left to the decoder, which reports them.
    if (positions.empty() || positions.back() >= names_.size() || positions.size() == names_.size()) return;
    for (const std::size_t p : positions) layout_.projection.push_back(static_cast<std::uint32_t>(p));
  }

  void skip_rows_by_text(std::size_t position, std::function<bool(std::string_view)> skip) override {
    filter_.reset();
    const auto& entries = reader_.entries;
    if (!skip || position >= names_.size() || position >= entries.size()) return;
    const sas::ColumnEntry& entry = entries[position];
    if (entry.index != position || entry.column_class != sas::ColumnClass::Character) return;
    filter_ = RowFilter{position, RowTextFilter{entry.offset, entry.width, std::move(skip)}, std::nullopt};
  }

  bool skip_rows_by_number(std::size_t position, std::function<bool(const SasCell&)> skip) override {
    filter_.reset();
    const auto& entries = reader_.entries;
    if (!skip || position >= names_.size() || position >= entries.size()) return false;
    const sas::ColumnEntry& entry = entries[position];
    if (entry.index != position || entry.column_class == sas::ColumnClass::Character) return false;
    // A column beyond the row's bytes fails the row's decoding: no row is
    // passed over that decoding would report.
    for (const sas::ColumnEntry& e : entries) {
      if (e.offset > reader_.row_length || e.width > reader_.row_length - e.offset) return false;
    }
    filter_ = RowFilter{position, std::nullopt,
                        RowNumberFilter{entry.offset, entry.width, entry.column_class, reader_.header.big_endian,
                                        std::move(skip)}};
    return true;
  }

  const std::vector<std::string>& column_names() const override { return names_; }

  std::expected<void, SasSourceError> scan(std::size_t threads, const SasRowCallback& callback) override {
    const std::uint64_t pages = reader_.page_count();
    if (threads < 2 || pages < 2) {
      try {
        return scan_ordered(callback);
      } catch (const std::exception& e) {
        return std::unexpected(std::string("invalid SAS reader configuration: ordered row scan failed: ") + e.what());
      }
    }
    return scan_parallel(threads, callback);
  }

 private:
  std::expected<void, SasSourceError> scan_ordered(const SasRowCallback& callback) {
    KORVANE_RETURN_IF_ERROR_WITH(reader_.scan_special_missing_values(), SasSourceError::from_reader);
    KORVANE_RETURN_IF_ERROR_WITH(reader_.file.seek(0), SasSourceError::from_reader);
    auto it = sas::RowIterator::create(reader_.file, reader_);
    KORVANE_RETURN_IF_ERROR_WITH(it, SasSourceError::from_reader);
    it->set_decode_options(0);
    if (!layout_.projection.empty()) {
      KORVANE_RETURN_IF_ERROR_WITH(it->set_projection(layout_.projection), SasSourceError::from_reader);
    }
    const RowFilter* filter = active_filter();
    std::vector<SasCell> buffer;
    std::uint64_t ordinal = 0;
    bool fresh = true;
    while (true) {
      auto position = it->advance();
      KORVANE_RETURN_IF_ERROR_WITH(position, SasSourceError::from_reader);
      if (!*position) break;
      auto bytes = it->locate((*position)->index_on_page);
      if (!bytes) {
        it->fail_at(**position);
        return std::unexpected(SasSourceError::from_reader(std::move(bytes).error()));
      }
      if (!filter || !filter->skips(*bytes)) {
        auto cells = it->decode_row(*bytes);
        if (!cells) {
          it->fail_at(**position);
          return std::unexpected(SasSourceError::from_reader(std::move(cells).error()));
        }
        if (auto r = deliver(*cells, layout_, buffer, fresh, ordinal, callback); !r) return r;
        fresh = false;
      }
      ++ordinal;
    }
    return check_count(ordinal, it->deleted_rows());
  }

  // The filter of a scan: none when the scan does not decode its cell, whose
  // rows the callback sees with that cell missing.
  const RowFilter* active_filter() const {
    if (!filter_) return nullptr;
    const auto& p = layout_.projection;
    if (!p.empty() && !std::binary_search(p.begin(), p.end(), static_cast<std::uint32_t>(filter_->position))) {
      return nullptr;
    }
    return &*filter_;
  }

  // Every row the data set declares was read, the ones marked deleted
  // passed over: the same check, and the same error, as the parallel scan's.
  std::expected<void, SasSourceError> check_count(std::uint64_t rows, std::uint64_t deleted) const {
    const auto checked = reader_.check_rows_read(rows, deleted);
    if (checked) return {};
    return std::unexpected(SasSourceError::from_reader(checked.error()));
  }

  // The reader's parallel scan, within the process-wide scan-thread budget;
  // each row's ordinal comes from its place in the file.
  std::expected<void, SasSourceError> scan_parallel(std::size_t threads, const SasRowCallback& callback) {
    CallbackSink sink(callback, layout_, active_filter());
    std::optional<sas::Projection> projection;
    if (!layout_.projection.empty()) projection = sas::Projection{layout_.projection};
    sas::SasResult<std::uint64_t> rows;
    try {
      rows = sas::parallel::scan_unordered(path_, reader_, sas::ScanTunables::from_env(threads), projection, sink);
    } catch (...) {
      // Only the serial fallback (a spent thread budget) runs the callback
      // on this thread; the workers report their own.
      return std::unexpected(std::string("invalid SAS reader configuration: unordered parallel row scan worker panicked"));
    }
    // The scan has checked its rows against the data set's count.
    KORVANE_RETURN_IF_ERROR_WITH(rows, SasSourceError::from_reader);
    return {};
  }

  std::string path_;
  sas::SasReader reader_;
  std::vector<std::string> names_;
  CellLayout layout_;
  std::optional<RowFilter> filter_;
};

}  // namespace

SasSourceError SasSourceError::from_reader(sas::SasError error) {
  SasSourceError out(error.to_string());
  out.reader_error = std::move(error);
  return out;
}

SasSourceError SasSourceError::from_callback(SasSinkFailure failure) {
  SasSourceError out(failure.display());
  out.callback_failure = std::move(failure);
  return out;
}

std::expected<std::unique_ptr<SasSource>, SasSourceError> open_sas_source(const std::filesystem::path& path) {
  sas::ReaderOptions options;
  options.on_warning = write_error_line;
  auto reader = sas::SasReader::open(path.string(), std::move(options));
  KORVANE_RETURN_IF_ERROR_WITH(reader, SasSourceError::from_reader);
  return std::make_unique<ReaderSource>(path.string(), std::move(*reader));
}

}  // namespace korvane::registers
