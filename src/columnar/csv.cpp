/*
 * Reads and writes CSV, and turns CSV text into typed record batches. CsvReader scans buffered
 * input one record at a time into record_ (unescaped bytes) and bounds_ (the end offset of each
 * field). CsvTableReader reads those two members directly, gathers a batch of cell text, then
 * parses it column by column through CellColumn. CsvWriter goes the other way: it collects escaped
 * records in buf_, passes them on in large pieces, and needs close() to put out the rest. Parsing
 * accepts the date, timestamp and list forms that format_cell produces.
 */
#include "columnar/csv.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "columnar/builder.h"
#include "columnar/cell.h"
#include "runtime/atomic_file.h"
#include "runtime/text.h"

namespace korvane::columnar {

// ---------------------------------------------------------------- reader

namespace {
// Longest record the reader holds: an input without line ends (a device, a
// binary file) fails here instead of growing the buffer without end.
constexpr std::size_t kMaxRecordBytes = std::size_t(64) << 20;
}  // namespace

// The assignment closes a file_ that is not null, so this depends on file_ starting out null in a
// new object.
CsvReader::CsvReader(CsvReader&& o) noexcept { *this = std::move(o); }
CsvReader& CsvReader::operator=(CsvReader&& o) noexcept {
  if (this != &o) {
    if (file_) std::fclose(file_);
    name_ = std::move(o.name_);
    options_ = o.options_;
    // The source is left with a null file_, so its destructor does not close the handle that now
    // belongs to this object.
    file_ = std::exchange(o.file_, nullptr);
    eof_ = o.eof_;
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    record_ = std::move(o.record_);
    bounds_ = std::move(o.bounds_);
    header_ = std::move(o.header_);
    line_ = o.line_;
    record_line_ = o.record_line_;
    rows_ = o.rows_;
    started_ = o.started_;
  }
  return *this;
}
CsvReader::~CsvReader() {
  if (file_) std::fclose(file_);
}

namespace {

// Takes the first record as the header. Input without a record leaves the header empty and is not
// an error. The names are copied into strings because the views point into record_, which the next
// read overwrites.
Status read_header(CsvReader& r, std::vector<std::string>& header, bool has_header) {
  if (!has_header) return {};
  std::vector<std::string_view> fields;
  KORVANE_ASSIGN_OR_RETURN(bool got, r.next(fields));
  if (got) header.assign(fields.begin(), fields.end());
  return {};
}

}  // namespace

Result<CsvReader> CsvReader::open(const std::filesystem::path& path, const CsvReadOptions& options) {
  CsvReader r;
  r.name_ = path.string();
  r.options_ = options;
  // On POSIX systems fopen can open a directory for reading and the failure would show only at the
  // first read, so it is caught here with a clearer message.
  if (std::filesystem::is_directory(path)) return fail(fmt::format("{} is a directory", r.name_));
  r.file_ = std::fopen(path.c_str(), "rb");
  if (!r.file_) return fail(fmt::format("cannot open {}: {}", r.name_, std::strerror(errno)));
  std::vector<std::string> header;
  KORVANE_RETURN_IF_ERROR(read_header(r, header, options.has_header));
  r.header_ = std::move(header);
  // Reading the header went through next_record, which counted it. The reset makes rows_ count
  // data records only.
  r.rows_ = 0;
  return r;
}

Result<CsvReader> CsvReader::from_string(std::string text, std::string name, const CsvReadOptions& options) {
  CsvReader r;
  r.name_ = std::move(name);
  r.options_ = options;
  r.buf_ = std::move(text);
  // The whole text is already in buf_, so fill() has nothing to add and the end of the buffer ends
  // the last record. The record size cap, which is checked in fill(), does not apply here.
  r.eof_ = true;
  std::vector<std::string> header;
  KORVANE_RETURN_IF_ERROR(read_header(r, header, options.has_header));
  r.header_ = std::move(header);
  r.rows_ = 0;
  return r;
}

// With duplicate names the first column wins.
std::optional<std::size_t> CsvReader::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < header_.size(); ++i) {
    if (header_[i] == name) return i;
  }
  return std::nullopt;
}

// Drops the bytes before pos_ and appends the next piece of the file. Both steps can move or
// reallocate buf_, so pointers and offsets taken before the call are stale and the caller has to
// start again from pos_.
Status CsvReader::fill() {
  if (eof_ || !file_) {
    eof_ = true;
    return {};
  }
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t at = buf_.size();
  if (at >= kMaxRecordBytes) {
    // Only an unfinished record is carried over: it has grown past the cap.
    return fail(fmt::format("{}: line {}: record longer than {} bytes", name_, line_, kMaxRecordBytes));
  }
  // Reading at least as much as is already held doubles the buffer for a long record. read_record
  // rescans from the record's start after each fill, and doubling keeps the total rescanning
  // proportional to the record's length.
  std::size_t want = std::max<std::size_t>(1 << 20, buf_.size());
  buf_.resize(at + want);
  std::size_t got = std::fread(buf_.data() + at, 1, want, file_);
  buf_.resize(at + got);
  // A short fread means either end of file or an error, and only ferror tells them apart.
  if (got < want) {
    if (std::ferror(file_)) return fail(fmt::format("cannot read {}: {}", name_, std::strerror(errno)));
    eof_ = true;
  }
  return {};
}

// Each field runs from the previous end offset to its own. The record ab,,c is held as record_
// "abc" with bounds_ 2, 2, 3 and yields "ab", "" and "c". The views stay valid only until the next
// record is read.
Result<bool> CsvReader::next(std::vector<std::string_view>& fields) {
  KORVANE_ASSIGN_OR_RETURN(const bool got, next_record());
  if (!got) return false;
  fields.clear();
  std::size_t start = 0;
  for (std::size_t e : bounds_) {
    fields.emplace_back(record_.data() + start, e - start);
    start = e;
  }
  return true;
}

Result<bool> CsvReader::next_record() {
  if (!started_) {
    started_ = true;
    // The byte order mark is three bytes long and is looked for once, at the start of the input,
    // so that many bytes are needed before the test unless the input is shorter.
    if (buf_.size() - pos_ < 3 && !eof_) {
      KORVANE_RETURN_IF_ERROR(fill());
    }
    if (std::string_view(buf_).substr(pos_).starts_with(kUtf8ByteOrderMark)) pos_ += kUtf8ByteOrderMark.size();
  }
  KORVANE_ASSIGN_OR_RETURN(const bool got, read_record());
  if (got) ++rows_;
  return got;
}

// Scans one record from pos_. If the buffer ends before the record surely does, the partial result
// is dropped, more is read and the scan starts over. pos_ and line_ change only once a record is
// complete, so an abandoned scan leaves no trace in the position or the line count.
Result<bool> CsvReader::read_record() {
  const char delim = options_.delimiter;
  while (true) {
    // End of input is tested between records, so a final line end does not produce an extra empty
    // record. A blank line is still a record, with one empty field.
    if (pos_ >= buf_.size()) {
      if (eof_) return false;
      KORVANE_RETURN_IF_ERROR(fill());
      continue;
    }
    record_.clear();
    bounds_.clear();
    std::size_t p = pos_;
    const std::size_t size = buf_.size();
    const char* b = buf_.data();
    std::uint64_t lines = 0;
    bool need_more = false;
    bool done = false;
    while (!done) {
      // p equals size when a delimiter was the last byte held. Index 0 stands in to keep the read
      // in range, and the second test rejects it. The unquoted branch then takes over, so "a," at
      // end of input gives two fields, the second one empty.
      if (b[p == size ? 0 : p] == '"' && p < size) {
        // Quoted field.
        const std::size_t field_line = line_ + lines;
        ++p;
        while (true) {
          const void* q = p < size ? std::memchr(b + p, '"', size - p) : nullptr;
          if (!q) {
            if (!eof_) { need_more = true; break; }
            return fail(fmt::format("{}: line {}, field {}: unterminated quoted field", name_, field_line,
                                    bounds_.size() + 1));
          }
          std::size_t qp = static_cast<std::size_t>(static_cast<const char*>(q) - b);
          // Counts line ends inside the quotes for later messages. A CR followed by LF is skipped
          // and its LF counted, so CR LF adds one, while a lone CR also adds one.
          for (std::size_t i = p; i < qp; ++i) {
            lines += b[i] == '\n' || (b[i] == '\r' && (i + 1 == qp || b[i + 1] != '\n'));
          }
          record_.append(b + p, qp - p);
          p = qp + 1;
          // A doubled quote stands for one quote character and the field goes on: "a""b" is
          // appended as a, then a quote, then b.
          if (p < size && b[p] == '"') {
            record_ += '"';
            ++p;
            continue;
          }
          // A quote as the last byte held may be the first half of a doubled quote, so it counts
          // as the closing one only at end of input.
          if (p == size && !eof_) { need_more = true; }
          break;
        }
        if (need_more) break;
        bounds_.push_back(record_.size());
        if (p == size) { done = true; break; }
        if (b[p] == delim) { ++p; continue; }
        if (b[p] == '\n') { ++p; ++lines; done = true; break; }
        if (b[p] == '\r') {
          if (p + 1 == size && !eof_) { need_more = true; break; }
          p += p + 1 < size && b[p + 1] == '\n' ? 2 : 1;
          ++lines;
          done = true;
          break;
        }
        // The field has already been added to bounds_, so its size is the one-based field number.
        // The unterminated case above has to add one because its field is not yet there.
        return fail(fmt::format("{}: line {}, field {}: unexpected character after a closing quote", name_,
                                line_ + lines, bounds_.size()));
      }
      // Unquoted field: up to the delimiter or the line end.
      std::size_t i = p;
      while (i < size && b[i] != delim && b[i] != '\n' && b[i] != '\r') ++i;
      // The field may go on in bytes not read yet. At end of input the buffer's end closes it
      // instead. A quote that is not the field's first byte is kept as ordinary text.
      if (i == size && !eof_) { need_more = true; break; }
      // A CR as the last byte read may be the first half of CR LF.
      if (i + 1 == size && b[i] == '\r' && !eof_) { need_more = true; break; }
      record_.append(b + p, i - p);
      bounds_.push_back(record_.size());
      if (i == size) { p = i; done = true; break; }
      if (b[i] == delim) { p = i + 1; continue; }
      // LF, CR LF or a lone CR ends the record.
      p = b[i] == '\r' && i + 1 < size && b[i + 1] == '\n' ? i + 2 : i + 1;
      ++lines;
      done = true;
    }
    if (need_more) {
      KORVANE_RETURN_IF_ERROR(fill());
      continue;
    }
    pos_ = p;
    // A quoted field can span lines, so the line where the record began is saved before line_
    // moves on to the start of the next record.
    record_line_ = line_;
    line_ += lines;
    return true;
  }
}

// ---------------------------------------------------------------- writer

void append_csv_field(std::string& out, std::string_view field) {
  // Only a comma, a quote or a line end forces quoting. An empty field is written as nothing at
  // all, so a null and an empty string look the same in the output.
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Output goes either to file or to stream, depending on the factory used. closed blocks further
// writes and a second close.
struct CsvWriter::Impl {
  std::optional<AtomicFile> file;
  std::FILE* stream = nullptr;
  bool closed = false;
};

CsvWriter::CsvWriter() : impl_(std::make_unique<Impl>()) {}
// A move leaves the source with a null impl_, so a moved-from writer must not be used except to be
// assigned to or destroyed.
CsvWriter::CsvWriter(CsvWriter&&) noexcept = default;
CsvWriter& CsvWriter::operator=(CsvWriter&&) noexcept = default;
// Destruction does not write what is still in buf_, so close() must be called for the output to be
// complete.
CsvWriter::~CsvWriter() = default;

Result<CsvWriter> CsvWriter::open(const std::filesystem::path& path) {
  CsvWriter w;
  KORVANE_ASSIGN_OR_RETURN(w.impl_->file, AtomicFile::create(path));
  return w;
}

// The stream stays the caller's: close() flushes it but does not fclose it.
CsvWriter CsvWriter::to_stream(std::FILE* stream) {
  CsvWriter w;
  w.impl_->stream = stream;
  return w;
}

// Holds output back until at least 1 MiB has gathered, which saves a write call per record.
// Callers run it after whole records, so buf_ can exceed that size by the length of a record.
Status CsvWriter::flush_if_full() {
  if (buf_.size() < (1 << 20)) return {};
  if (impl_->file) {
    KORVANE_RETURN_IF_ERROR(impl_->file->write(buf_));
  } else if (std::fwrite(buf_.data(), 1, buf_.size(), impl_->stream) != buf_.size()) {
    return fail(fmt::format("cannot write CSV output: {}", std::strerror(errno)));
  }
  buf_.clear();
  return {};
}

// The number of fields is not compared with earlier records, so keeping the rows equally wide is
// up to the caller.
Status CsvWriter::write_record(std::span<const std::string_view> fields) {
  if (impl_->closed) return fail("writer already closed");
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) buf_ += ',';
    append_csv_field(buf_, fields[i]);
  }
  buf_ += '\n';
  return flush_if_full();
}

Status CsvWriter::write_record(std::span<const std::string> fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  // The explicit span of views selects the other overload. The views point into the caller's
  // strings, which outlive the call.
  return write_record(std::span<const std::string_view>(views));
}

Status CsvWriter::write_batch(const RecordBatch& batch, bool header) {
  if (impl_->closed) return fail("writer already closed");
  if (header) {
    for (std::size_t c = 0; c < batch.schema()->num_fields(); ++c) {
      if (c) buf_ += ',';
      append_csv_field(buf_, batch.schema()->field(c).name);
    }
    buf_ += '\n';
  }
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    for (std::size_t c = 0; c < batch.num_columns(); ++c) {
      if (c) buf_ += ',';
      const Array& a = batch.column(c);
      // Text is escaped straight from the array, without the temporary string that format_cell
      // would make.
      if (is_text(a.type_id())) {
        if (!a.is_null(r)) append_csv_field(buf_, a.string_value(r));
      } else {
        // A null comes back as empty text. List text contains quotes and so is quoted again:
        // ["a","b"] is written as "[""a"",""b""]".
        append_csv_field(buf_, format_cell(a, r));
      }
    }
    buf_ += '\n';
    if (buf_.size() >= (1 << 20)) {
      KORVANE_RETURN_IF_ERROR(flush_if_full());
    }
  }
  return flush_if_full();
}

Status CsvWriter::close() {
  if (impl_->closed) return fail("writer already closed");
  // Set before anything is written, so a close that fails cannot be repeated: the second call
  // reports a closed writer.
  impl_->closed = true;
  if (impl_->file) {
    KORVANE_RETURN_IF_ERROR(impl_->file->write(buf_));
    buf_.clear();
    // The commit comes last, after the remaining bytes have been accepted, so a failed write
    // returns without committing the file.
    return impl_->file->commit();
  }
  if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), impl_->stream) != buf_.size()) {
    return fail(fmt::format("cannot write CSV output: {}", std::strerror(errno)));
  }
  buf_.clear();
  // fwrite may leave data in the stream's own buffer, and an error such as a full disk can then
  // appear only when it is flushed.
  if (std::fflush(impl_->stream) != 0) return fail(fmt::format("cannot write CSV output: {}", std::strerror(errno)));
  return {};
}

// ---------------------------------------------------------------- typed tables

Result<DataType> parse_type_name(std::string_view n) {
  // Names must match exactly, in lower case and without surrounding spaces. Several names may lead
  // to one type.
  if (n == "bool" || n == "boolean") return DataType::boolean();
  if (n == "int32") return DataType::int32();
  if (n == "int64") return DataType::int64();
  if (n == "uint32") return DataType::uint32();
  if (n == "uint64") return DataType::uint64();
  if (n == "float32" || n == "float") return DataType::float32();
  if (n == "float64" || n == "double") return DataType::float64();
  if (n == "utf8" || n == "string") return DataType::utf8();
  if (n == "large_utf8" || n == "large_string") return DataType::large_utf8();
  if (n == "date32") return DataType::date32();
  if (n == "date64") return DataType::date64();
  if (n == "timestamp[s]") return DataType::timestamp(TimeUnit::Second);
  if (n == "timestamp[ms]") return DataType::timestamp(TimeUnit::Milli);
  if (n == "timestamp[us]") return DataType::timestamp(TimeUnit::Micro);
  if (n == "timestamp[ns]") return DataType::timestamp(TimeUnit::Nano);
  if (n == "list<utf8>" || n == "list<string>") return DataType::list_utf8();
  return fail(fmt::format("unknown column type '{}'", n));
}

// Splits on commas, then splits each entry at its last colon. For example, "id:int64!, name:utf8"
// gives a non-nullable id and a nullable name. Empty entries are skipped, so a trailing comma does
// no harm, but a spec with no entry at all fails.
Result<SchemaPtr> parse_schema_spec(std::string_view spec) {
  std::vector<Field> fields;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string_view::npos) end = spec.size();
    std::string_view item = spec.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\n')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\n')) item.remove_suffix(1);
    if (!item.empty()) {
      // Searching from the right lets a column name contain colons: "a:b:int32" is column "a:b" of
      // type int32. A comma cannot be part of a name, because the split on commas comes first.
      auto colon = item.rfind(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail(fmt::format("schema entry '{}' is not name:type", item));
      }
      Field f;
      f.name = std::string(item.substr(0, colon));
      // Spaces around the whole entry are gone by now, but one directly after the colon stays in
      // the type and makes it unknown.
      std::string_view type = item.substr(colon + 1);
      if (!type.empty() && type.back() == '!') {
        f.nullable = false;
        type.remove_suffix(1);
      }
      KORVANE_ASSIGN_OR_RETURN(f.type, parse_type_name(type));
      fields.push_back(std::move(f));
    }
    start = end + 1;
  }
  if (fields.empty()) return fail("schema names no column");
  return make_schema(std::move(fields));
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars does not accept a leading plus, so it is removed first. The parse has to use up the
// whole text, which rejects "12x", and a value outside T's range fails through r.ec. A minus sign
// is rejected for unsigned types.
template <class T>
bool parse_int(std::string_view s, T& out) {
  s = trim_ascii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Works as parse_int does, with from_chars' decimal and exponent forms. A value too large for T,
// such as 1e999, fails instead of becoming infinity.
template <class T>
bool parse_float(std::string_view s, T& out) {
  s = trim_ascii(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// Reads exactly n digits starting at position at. Signs and spaces are refused, and so is text
// that ends too soon. out may have been changed even when the result is false.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// YYYY-MM-DD; the year may have more digits and a minus sign (the
// canonical form of dates outside 0..9999).
bool parse_date(std::string_view s, std::int64_t& days) {
  s = trim_ascii(s);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  // Month and day sit at fixed distances from the end, whatever the length of the year. Lengths 10
  // to 16 leave 4 to 10 year digits. In 2024-02-29 the dashes are at 10 - 6 = 4 and 10 - 3 = 7.
  if (s.size() < 10 || s.size() > 16 || s[s.size() - 3] != '-' || s[s.size() - 6] != '-') return false;
  std::int64_t y = 0;
  for (std::size_t i = 0; i + 6 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    y = y * 10 + (s[i] - '0');
  }
  int m, d;
  if (!digits(s, s.size() - 5, 2, m) || !digits(s, s.size() - 2, 2, d)) return false;
  if (neg) y = -y;
  // Checked before the conversion, so that a date such as 2023-02-29 is refused and not turned
  // into a neighbouring day.
  if (!valid_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return false;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

// Accepts a date alone, meaning midnight, or a date and a time joined by T or a space. A zone
// suffix is not accepted. The result is a count of the given unit since 1970, and is false if it
// does not fit.
bool parse_timestamp(std::string_view s, TimeUnit unit, std::int64_t& out) {
  s = trim_ascii(s);
  std::size_t sep = s.find_first_of("T ", 1);
  std::string_view date = s.substr(0, sep);
  std::int64_t days;
  if (!parse_date(date, days)) return false;
  // This cannot overflow: a ten-digit year is below about 3.7e12 days, which is about 3.2e17
  // seconds.
  std::int64_t secs = days * 86400;
  std::int64_t frac = 0;
  int frac_digits = 0;
  if (sep != std::string_view::npos) {
    std::string_view t = s.substr(sep + 1);
    int hh, mm, ss;
    if (t.size() < 8 || t[2] != ':' || t[5] != ':' || !digits(t, 0, 2, hh) || !digits(t, 3, 2, mm) ||
        !digits(t, 6, 2, ss) || hh > 23 || mm > 59 || ss > 59) {
      return false;
    }
    secs += hh * 3600 + mm * 60 + ss;
    if (t.size() > 8) {
      // Position 8 must hold the point, followed by one to nine digits.
      if (t[8] != '.' || t.size() == 9 || t.size() > 18) return false;
      for (std::size_t i = 9; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        frac = frac * 10 + (t[i] - '0');
        ++frac_digits;
      }
    }
  }
  // Indexed by the enum's numeric value, so TimeUnit has to number its units from zero in the
  // order second, milli, micro, nano.
  static const int unit_digits[] = {0, 3, 6, 9};
  int ud = unit_digits[static_cast<int>(unit)];
  // Surplus digits are accepted only if they are zeros: at milliseconds .120000 shrinks to 120,
  // while .1234 is refused.
  if (frac_digits > ud) {
    for (int i = ud; i < frac_digits; ++i) {
      if (frac % 10 != 0) return false;  // more precision than the unit holds
      frac /= 10;
    }
    frac_digits = ud;
  }
  // Pads a short fraction up to the unit: .5 at milliseconds is read as 5 and becomes 500.
  for (int i = frac_digits; i < ud; ++i) frac *= 10;
  std::int64_t scale = 1;
  for (int i = 0; i < ud; ++i) scale *= 10;
  // A year of many digits fits the day count but not always the unit's.
  std::int64_t scaled;
  // The fraction is added even before 1970, because secs is already floored:
  // 1969-12-31T23:59:59.999 is -1 * 1000 + 999 = -1 ms, the value format_timestamp prints that
  // way.
  return !__builtin_mul_overflow(secs, scale, &scaled) && !__builtin_add_overflow(scaled, frac, &out);
}

// One typed column under construction, holding only the builder its type
// needs.
class CellColumn {
 public:
  // Dates and timestamps are collected as plain integers of their storage width, and finish()
  // gives them their real type. The builder chosen here must be the one append() asks for with
  // get().
  explicit CellColumn(const DataType& t) : type_(&t) {
    switch (t.id) {
      case TypeId::Boolean: b_.emplace<BooleanBuilder>(); break;
      case TypeId::Int32:
      case TypeId::Date32: b_.emplace<Int32Builder>(); break;
      case TypeId::UInt32: b_.emplace<UInt32Builder>(); break;
      case TypeId::Int64:
      case TypeId::Date64:
      case TypeId::Timestamp: b_.emplace<Int64Builder>(); break;
      case TypeId::UInt64: b_.emplace<UInt64Builder>(); break;
      case TypeId::Float32: b_.emplace<Float32Builder>(); break;
      case TypeId::Float64: b_.emplace<Float64Builder>(); break;
      case TypeId::Utf8:
      case TypeId::LargeUtf8: b_.emplace<StringBuilder>(t.id == TypeId::LargeUtf8); break;
      case TypeId::ListUtf8: b_.emplace<ListUtf8Builder>(); break;
    }
  }

  // Room for `rows` values of `bytes` text in all.
  void reserve(std::int64_t rows, std::int64_t bytes) {
    std::visit(
        [&](auto& b) {
          // Only the string builder takes a byte count. Lists get no reservation, since bytes
          // counts their JSON text and not their items.
          if constexpr (std::is_same_v<std::decay_t<decltype(b)>, StringBuilder>) {
            b.reserve(rows, bytes);
          } else if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, ListUtf8Builder>) {
            b.reserve(rows);
          }
        },
        b_);
  }

  // False when the text does not parse as the column's type.
  bool append(std::string_view s, bool is_null) {
    // The caller decides what is null. Empty text passed as non-null is parsed like any other, so
    // it fails for a number and becomes an empty string in a text column.
    if (is_null) {
      append_null();
      return true;
    }
    switch (type_->id) {
      case TypeId::Boolean: {
        std::string_view t = trim_ascii(s);
        auto eq = [&](std::string_view w) {
          if (t.size() != w.size()) return false;
          for (std::size_t i = 0; i < t.size(); ++i) {
            // Setting bit 0x20 lowers an ASCII capital, so TRUE and True match as well: 'T' is
            // 0x54 and becomes 0x74.
            if ((t[i] | 0x20) != w[i]) return false;
          }
          return true;
        };
        if (eq("true") || t == "1") get<BooleanBuilder>().append(true);
        else if (eq("false") || t == "0") get<BooleanBuilder>().append(false);
        else return false;
        return true;
      }
      case TypeId::Int32: { std::int32_t v; if (!parse_int(s, v)) return false; get<Int32Builder>().append(v); return true; }
      case TypeId::UInt32: { std::uint32_t v; if (!parse_int(s, v)) return false; get<UInt32Builder>().append(v); return true; }
      case TypeId::Int64: { std::int64_t v; if (!parse_int(s, v)) return false; get<Int64Builder>().append(v); return true; }
      case TypeId::UInt64: { std::uint64_t v; if (!parse_int(s, v)) return false; get<UInt64Builder>().append(v); return true; }
      case TypeId::Float32: { float v; if (!parse_float(s, v)) return false; get<Float32Builder>().append(v); return true; }
      case TypeId::Float64: { double v; if (!parse_float(s, v)) return false; get<Float64Builder>().append(v); return true; }
      case TypeId::Utf8:
      // Text is kept exactly as read, without the trimming that numbers, booleans and dates get.
      case TypeId::LargeUtf8: get<StringBuilder>().append(s); return true;
      case TypeId::Date32: {
        std::int64_t d;
        if (!parse_date(s, d) || d < INT32_MIN || d > INT32_MAX) return false;
        get<Int32Builder>().append(static_cast<std::int32_t>(d));
        return true;
      }
      case TypeId::Date64: {
        std::int64_t v;
        // A plain date is tried first and scaled to milliseconds. Failing that, a full timestamp
        // is accepted and its time of day is kept in the value.
        if (parse_date(s, v)) {
          std::int64_t ms;
          if (__builtin_mul_overflow(v, std::int64_t{86400000}, &ms)) return false;
          get<Int64Builder>().append(ms);
          return true;
        }
        if (!parse_timestamp(s, TimeUnit::Milli, v)) return false;
        get<Int64Builder>().append(v);
        return true;
      }
      case TypeId::Timestamp: {
        std::int64_t v;
        if (!parse_timestamp(s, type_->unit, v)) return false;
        get<Int64Builder>().append(v);
        return true;
      }
      case TypeId::ListUtf8: {
        // The last argument turns exceptions off, so malformed JSON comes back as a discarded
        // value.
        auto j = nlohmann::json::parse(s, nullptr, false);
        if (j.is_discarded() || !j.is_array()) return false;
        // The items are checked before start_list(), so a refused cell leaves no half-built list
        // in the builder.
        for (const auto& item : j) {
          if (!item.is_string() && !item.is_null()) return false;
        }
        auto& list = get<ListUtf8Builder>();
        list.start_list();
        for (const auto& item : j) {
          if (item.is_null()) list.append_null_item(); else list.append_item(item.get<std::string>());
        }
        return true;
      }
    }
    return false;
  }

  void append_null() {
    std::visit([](auto& b) { b.append_null(); }, b_);
  }

  ArrayPtr finish() {
    ArrayPtr a = std::visit([](auto& b) { return b.finish(); }, b_);
    switch (type_->id) {
      case TypeId::Date32:
      case TypeId::Date64:
      // Builds an array of the column's declared type over the integer array's own validity and
      // values buffers.
      case TypeId::Timestamp: return Array::make(*type_, a->length(), a->validity_buffer(), a->values_buffer());
      default: return a;
    }
  }

 private:
  // std::get throws if the variant holds another builder, so the constructor and append() have to
  // agree on the builder for each type.
  template <class B>
  B& get() { return std::get<B>(b_); }

  const DataType* type_;  // the schema's field type; the schema outlives the column
  std::variant<BooleanBuilder, Int32Builder, UInt32Builder, Int64Builder, UInt64Builder, Float32Builder,
               Float64Builder, StringBuilder, ListUtf8Builder>
      b_;
};

}  // namespace

Result<CsvTableReader> CsvTableReader::open(const std::filesystem::path& path, const CsvTableOptions& options) {
  CsvReadOptions csv = options.csv;
  // Columns are found and named through the header, so this overrides whatever the caller's
  // options say.
  csv.has_header = true;
  KORVANE_ASSIGN_OR_RETURN(auto r, CsvReader::open(path, csv));
  return from_reader(std::move(r), options);
}

Result<CsvTableReader> CsvTableReader::from_reader(CsvReader reader, const CsvTableOptions& options) {
  CsvTableReader t(std::move(reader));
  t.options_ = options;
  // With a size below one, next() would gather no row and report the end of the data at once.
  t.options_.batch_size = std::max<std::int64_t>(1, options.batch_size);
  // Taken before the header can be moved out below, because next() checks each record against it.
  t.width_ = t.reader_.header().size();
  // A given schema selects and orders the columns: source_ maps each schema field to its position
  // in the file. Without a schema source_ stays empty, which next() takes to mean all columns in
  // file order.
  if (options.schema) {
    for (const auto& f : options.schema->fields()) {
      auto i = t.reader_.column_index(f.name);
      if (!i) return fail(fmt::format("{}: no column named '{}' in the header", t.reader_.name(), f.name));
      t.source_.push_back(*i);
    }
    t.schema_ = options.schema;
  } else {
    // The names move into the schema rather than being held twice: with a
    // very wide header they are most of the memory the reader needs.
    std::vector<std::string> header = std::move(t.reader_.header_);
    t.reader_.header_ = {};
    std::vector<Field> fields;
    fields.reserve(header.size());
    for (auto& name : header) fields.push_back({std::move(name), DataType::utf8(), true, {}});
    header = {};
    t.schema_ = make_schema(std::move(fields));
  }
  return t;
}

Result<std::optional<RecordBatch>> CsvTableReader::next() {
  // Set at the end of input or after a read error, so later calls report the end and do not read
  // again.
  if (done_) return std::optional<RecordBatch>();
  const Schema& s = *schema_;
  const std::size_t ncols = s.num_fields();
  const std::size_t width = width_;

  // The batch is first gathered row by row as the text of the cells it
  // keeps (one string and one end offset per cell); the columns are built
  // from it one at a time afterwards. Memory thus follows the bytes read
  // plus one builder, however many columns the file has.
  BatchText& text = text_;
  text.bytes.clear();
  text.ends.clear();
  text.lines.clear();
  // These refer to the reader's own storage, so each next_record() call replaces their contents.
  // The cells must be copied into text before the next one.
  const std::string& record = reader_.record_;
  const std::vector<std::size_t>& bounds = reader_.bounds_;
  std::int64_t rows = 0;
  // An error met while gathering is reported after the cells of the rows
  // before it have been checked, so errors come in file order.
  std::optional<Error> stopped;
  while (rows < options_.batch_size) {
    auto got = reader_.next_record();
    if (!got) {
      stopped = std::move(got.error());
      break;
    }
    if (!*got) {
      done_ = true;
      break;
    }
    // This check also guards the indexing of bounds by source_ below, which relies on the record
    // having width fields.
    if (bounds.size() != width) {
      stopped = Error(fmt::format("{}: line {}: expected {} fields, found {}", reader_.name(), reader_.line(), width,
                                  bounds.size()));
      break;
    }
    const std::size_t base = text.bytes.size();
    // With all columns kept, the record is copied whole and its ends are shifted by base: ends 2,
    // 2, 3 after 10 earlier bytes become 12, 12, 13.
    if (source_.empty() && ncols == width) {
      text.bytes.append(record);
      for (std::size_t e : bounds) text.ends.push_back(base + e);
    } else {
      for (std::size_t f : source_) {
        const std::size_t begin = f == 0 ? 0 : bounds[f - 1];
        text.bytes.append(record, begin, bounds[f] - begin);
        text.ends.push_back(text.bytes.size());
      }
    }
    text.lines.push_back(reader_.line());
    ++rows;
  }
  if (stopped) done_ = true;
  // No gathered row can hold an earlier error, so the read error, if any, is reported at once.
  // Otherwise the input is finished.
  if (rows == 0) {
    if (stopped) return fail(std::move(*stopped));
    return std::optional<RecordBatch>();
  }

  // ends is laid out row by row. With three columns, row 1 column 2 is cell 5 and runs from
  // ends[4] to ends[5]. The view is valid until text is filled again.
  auto cell = [&](std::int64_t r, std::size_t c) {
    const std::size_t i = static_cast<std::size_t>(r) * ncols + c;
    const std::size_t begin = i == 0 ? 0 : text.ends[i - 1];
    return std::string_view(text.bytes.data() + begin, text.ends[i] - begin);
  };

  // The first bad cell in (row, column) order, if any.
  std::optional<Error> bad;
  std::int64_t bad_row = rows;
  std::vector<ArrayPtr> arrays;
  arrays.reserve(ncols);
  // All-null columns of one type share one array.
  std::vector<ArrayPtr> null_arrays;
  for (std::size_t c = 0; c < ncols; ++c) {
    const Field& f = s.field(c);
    // Rows after the first bad cell found so far need no look; at that
    // row, an earlier column has already won.
    const std::int64_t limit = bad ? bad_row : rows;
    std::int64_t bytes = 0;
    if (!bad) {
      std::int64_t nulls = 0;
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::size_t n = cell(r, c).size();
        bytes += static_cast<std::int64_t>(n);
        nulls += n == 0 && options_.empty_is_null;
      }
      // A column with no values needs no builder. One that is not nullable goes on to the loop
      // below instead, which reports its first row.
      if (nulls == rows && f.nullable) {
        ArrayPtr shared;
        for (const auto& a : null_arrays) {
          if (a->type() == f.type) shared = a;
        }
        if (!shared) {
          shared = Array::make_null(f.type, rows);
          null_arrays.push_back(shared);
        }
        arrays.push_back(std::move(shared));
        continue;
      }
    }
    CellColumn col(f.type);
    // Once a bad cell is known no batch will be returned, so the column serves only to test the
    // earlier rows and needs no reserved space.
    if (!bad) col.reserve(rows, bytes);
    for (std::int64_t r = 0; r < limit; ++r) {
      const std::string_view v = cell(r, c);
      const bool is_null = options_.empty_is_null && v.empty();
      const std::uint64_t line = text.lines[static_cast<std::size_t>(r)];
      bool failed = true;
      if (is_null && !f.nullable) {
        bad = Error(fmt::format("{}: line {}, column '{}': empty value in a column that is not nullable",
                                reader_.name(), line, f.name));
      } else if (!col.append(v, is_null)) {
        bad = Error(fmt::format("{}: line {}, column '{}': '{}' is not a valid {}", reader_.name(), line, f.name, v,
                                f.type.name()));
      } else {
        failed = false;
      }
      if (failed) {
        // Narrows the search for the columns that follow. If column 0 fails at row 7, column 1 is
        // tested on rows 0 to 6, and a failure at row 3 replaces the first error.
        bad_row = r;
        break;
      }
    }
    if (!bad) arrays.push_back(col.finish());
  }
  // A bad cell is in a row read before the point where reading stopped, so it is reported first.
  // In either case the gathered rows are not returned.
  if (bad) return fail(std::move(*bad));
  if (stopped) return fail(std::move(*stopped));
  KORVANE_ASSIGN_OR_RETURN(auto batch, RecordBatch::make(schema_, std::move(arrays)));
  return std::optional<RecordBatch>(std::move(batch));
}

}  // namespace korvane::columnar
