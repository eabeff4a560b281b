/*
 * Turns rows of generic cells into one output file, with a writer class for each format behind a
 * common interface. open_table_writer picks the class; its open sets up the file and the columns,
 * write_row then reads cells by position against the stored columns, and close finishes the file.
 * The cell's tag says which value is present, while the column's kind decides how it is stored, so
 * each writer has to settle pairs that do not match. SAS and CSV rows are handed to their library
 * one at a time, whereas Parquet rows gather in column builders and leave in batches. Rows still
 * held in builders or library buffers reach the file only through close.
 */
#include "synth/table_writer.h"

#include <readstat.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "columnar/builder.h"
#include "columnar/csv.h"
#include "columnar/parquet_writer.h"
#include "runtime/atomic_file.h"

namespace korvane::synth {
namespace {

// Ten years of 365 days plus the leap days of 1960, 1964 and 1968: 3650 + 3.
constexpr std::int64_t kSasEpochShiftDays = 3653;  // 1960-01-01 to 1970-01-01
// The creation and modification time written into every SAS7BDAT header,
// fixed so that two runs give the same bytes.
constexpr time_t kSasTimestamp = 1735689600;  // 2025-01-01T00:00:00Z

// Splits seconds since 1970 into a day and a second of that day, rounding the day down for times
// before 1970 too. For -1 the day is -((1 + 86399) / 86400) = -1 and the second is -1 + 86400 =
// 86399, which gives 1969-12-31 23:59:59. Plain division would give day 0 and a negative time.
std::string datetime_text(std::int64_t seconds) {
  const auto day = static_cast<std::int32_t>(seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400));
  const std::int64_t sod = seconds - static_cast<std::int64_t>(day) * 86400;
  return fmt::format("{} {:02}:{:02}:{:02}", iso_date(day), sod / 3600, (sod / 60) % 60, sod % 60);
}

// ---- SAS7BDAT --------------------------------------------------------------------

ssize_t write_to_atomic(const void* data, size_t len, void* ctx) {
  auto* file = static_cast<AtomicFile*>(ctx);
  if (!file->write(std::string_view(static_cast<const char*>(data), len))) return -1;
  return static_cast<ssize_t>(len);
}

// ReadStat keeps the address of file_, so the object must stay where it was allocated; moving the
// unique_ptr that owns it is fine.
class SasWriter final : public TableWriter {
 public:
  // The body runs before the members are destroyed, so the ReadStat writer is freed while file_
  // still exists.
  ~SasWriter() override {
    if (writer_) readstat_writer_free(writer_);
  }

  static Result<std::unique_ptr<TableWriter>> open(const std::filesystem::path& path, std::string_view table,
                                                   const std::vector<Column>& columns, std::int64_t rows) {
    // Checked before the file is created, so a refused table leaves nothing on disk.
    for (const Column& c : columns) {
      if (c.kind == Kind::TextList) {
        return std::unexpected(Error(fmt::format("{}: column {} holds lists, which SAS7BDAT cannot store",
                                                 path.string(), c.name)));
      }
    }
    auto self = std::unique_ptr<SasWriter>(new SasWriter());
    KORVANE_ASSIGN_OR_RETURN(self->file_, AtomicFile::create(path));
    self->path_ = path;
    self->columns_ = columns;
    readstat_writer_t* w = readstat_writer_init();
    // Owned by self from here on, so the early return after a failed begin frees it as well.
    self->writer_ = w;
    readstat_set_data_writer(w, write_to_atomic);
    readstat_writer_set_compression(w, READSTAT_COMPRESS_ROWS);
    readstat_writer_set_file_timestamp(w, kSasTimestamp);
    // Cut to 32 bytes, the longest name SAS allows; the copy also supplies the terminating null
    // that a string_view need not have.
    const std::string name(table.substr(0, 32));
    readstat_writer_set_table_name(w, name.c_str());
    for (const Column& c : columns) {
      const bool text = c.kind == Kind::Text;
      // Text takes the column's declared width, at least 1.
      readstat_variable_t* v = readstat_add_variable(w, c.name.c_str(), text ? READSTAT_TYPE_STRING : READSTAT_TYPE_DOUBLE,
                                                     text ? static_cast<size_t>(std::max(1, c.width)) : 8);
      if (!c.label.empty()) readstat_variable_set_label(v, c.label.c_str());
      if (c.kind == Kind::Date) readstat_variable_set_format(v, "DATE9.");
      if (c.kind == Kind::DateTime) readstat_variable_set_format(v, "DATETIME20.");
      self->vars_.push_back(v);
    }
    // write_row must be called exactly `rows` times after this, or ReadStat reports a row count
    // mismatch when writing ends.
    const readstat_error_t rc = readstat_begin_writing_sas7bdat(w, &self->file_, static_cast<long>(rows));
    if (rc != READSTAT_OK) return std::unexpected(self->error(rc));
    return std::unique_ptr<TableWriter>(std::move(self));
  }

  // The row needs a cell for every column, in column order. The first failing insert ends the
  // loop, and its code skips readstat_end_row and becomes the returned error.
  Status write_row(const std::vector<Cell>& row) override {
    readstat_error_t rc = readstat_begin_row(writer_);
    for (std::size_t i = 0; i < columns_.size() && rc == READSTAT_OK; ++i) {
      const Cell& cell = row[i];
      const Column& c = columns_[i];
      if (cell.tag == Cell::Tag::Null) {
        rc = readstat_insert_missing_value(writer_, vars_[i]);
      } else if (c.kind == Kind::Text) {
        const auto width = static_cast<std::size_t>(std::max(1, c.width));
        if (cell.tag == Cell::Tag::Text) {
          // The cut counts bytes: with width 4, "ABCDEF" is stored as "ABCD".
          scratch_.assign(cell.text, 0, std::min(width, cell.text.size()));
        } else {
          scratch_ = std::to_string(cell.number);
          if (scratch_.size() > width) scratch_.resize(width);
        }
        rc = readstat_insert_string_value(writer_, vars_[i], scratch_.c_str());
      } else if (cell.tag == Cell::Tag::Text) {
        // Text has no numeric form here, so in a numeric column it becomes a missing value.
        rc = readstat_insert_missing_value(writer_, vars_[i]);
      } else {
        double v = static_cast<double>(cell.number);
        // SAS counts from 1960: day 0 is stored as 3653, and second 0 of a date-time as 3653 *
        // 86400 = 315619200.
        if (c.kind == Kind::Date) v = static_cast<double>(cell.number + kSasEpochShiftDays);
        if (c.kind == Kind::DateTime) v = static_cast<double>(cell.number + kSasEpochShiftDays * 86400);
        rc = readstat_insert_double_value(writer_, vars_[i], v);
      }
    }
    if (rc == READSTAT_OK) rc = readstat_end_row(writer_);
    if (rc != READSTAT_OK) return std::unexpected(error(rc));
    return {};
  }

  Status close() override {
    // Ending the writing still sends data through write_to_atomic, so the commit has to follow it;
    // after an error the commit is not reached.
    const readstat_error_t rc = readstat_end_writing(writer_);
    if (rc != READSTAT_OK) return std::unexpected(error(rc));
    return file_.commit();
  }

 private:
  SasWriter() = default;
  Error error(readstat_error_t rc) const {
    return Error(fmt::format("{}: SAS7BDAT writing failed: {}", path_.string(), readstat_error_message(rc)));
  }
  AtomicFile file_;
  std::filesystem::path path_;
  std::vector<Column> columns_;
  readstat_writer_t* writer_ = nullptr;
  // vars_[i] is ReadStat's handle for columns_[i]; the handles belong to writer_ and are released
  // with it.
  std::vector<readstat_variable_t*> vars_;
  std::string scratch_;
};

// ---- Parquet ---------------------------------------------------------------------

class ParquetTableWriter final : public TableWriter {
 public:
  static Result<std::unique_ptr<TableWriter>> open(const std::filesystem::path& path,
                                                   const std::vector<Column>& columns) {
    auto self = std::unique_ptr<ParquetTableWriter>(new ParquetTableWriter());
    std::vector<columnar::Field> fields;
    for (const Column& c : columns) {
      // Text and DateTime keep this default. The type chosen here must agree with the builder made
      // in reset() and the one write_row asks for, since std::get throws on a different
      // alternative.
      columnar::DataType type = columnar::DataType::utf8();
      if (c.kind == Kind::Int) type = columnar::DataType::int32();
      if (c.kind == Kind::Int64) type = columnar::DataType::int64();
      if (c.kind == Kind::Date) type = columnar::DataType::date32();
      if (c.kind == Kind::TextList) type = columnar::DataType::list_utf8();
      fields.push_back({c.name, type, true, {}});
    }
    self->columns_ = columns;
    self->schema_ = columnar::make_schema(std::move(fields));
    columnar::ParquetWriterOptions options;
    options.codec = columnar::codec_or_snappy("zstd(3)");
    KORVANE_ASSIGN_OR_RETURN(self->writer_, columnar::ParquetWriter::open(path, self->schema_, options));
    // write_row indexes builders_, so they must exist before the first row.
    self->reset();
    return std::unique_ptr<TableWriter>(std::move(self));
  }

  Status write_row(const std::vector<Cell>& row) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Cell& cell = row[i];
      const Column& c = columns_[i];
      auto& b = builders_[i];
      if (c.kind == Kind::Text || c.kind == Kind::DateTime) {
        auto& s = std::get<columnar::StringBuilder>(b);
        if (cell.tag == Cell::Tag::Null) {
          s.append_null();
        } else if (cell.tag == Cell::Tag::Text) {
          s.append(cell.text);
        } else {
          s.append(c.kind == Kind::DateTime ? datetime_text(cell.number) : std::to_string(cell.number));
        }
      } else if (c.kind == Kind::TextList) {
        auto& l = std::get<columnar::ListUtf8Builder>(b);
        if (cell.tag == Cell::Tag::List) {
          // A list without items is stored as an empty list, which stays distinct from the null
          // below.
          l.start_list();
          for (const std::string& item : cell.items) l.append_item(item);
        } else {
          l.append_null();
        }
      } else if (c.kind == Kind::Int64) {
        auto& p = std::get<columnar::PrimitiveBuilder<std::int64_t>>(b);
        if (cell.tag == Cell::Tag::Number) {
          p.append(cell.number);
        } else {
          p.append_null();
        }
      } else {
        auto& p = std::get<columnar::PrimitiveBuilder<std::int32_t>>(b);
        if (cell.tag == Cell::Tag::Number) {
          // The cast does not check the range, so Int and Date values must fit in 32 bits.
          p.append(static_cast<std::int32_t>(cell.number));
        } else {
          p.append_null();
        }
      }
    }
    // With 100000 rows, one batch leaves here after row 65536 and close() writes the other 34464.
    if (++rows_ >= kBatchRows) return flush();
    return {};
  }

  Status close() override {
    KORVANE_RETURN_IF_ERROR(flush());
    return writer_->close();
  }

 private:
  static constexpr std::int64_t kBatchRows = 65536;
  using Builder = std::variant<columnar::StringBuilder, columnar::PrimitiveBuilder<std::int32_t>,
                               columnar::PrimitiveBuilder<std::int64_t>, columnar::ListUtf8Builder>;
  ParquetTableWriter() = default;
  // Makes one empty builder per column, in column order, both at opening and after each batch,
  // because finish() has taken the contents of the old ones.
  void reset() {
    builders_.clear();
    for (const Column& c : columns_) {
      if (c.kind == Kind::Int) {
        builders_.emplace_back(columnar::PrimitiveBuilder<std::int32_t>(columnar::DataType::int32()));
      } else if (c.kind == Kind::Int64) {
        builders_.emplace_back(columnar::PrimitiveBuilder<std::int64_t>(columnar::DataType::int64()));
      } else if (c.kind == Kind::Date) {
        builders_.emplace_back(columnar::PrimitiveBuilder<std::int32_t>(columnar::DataType::date32()));
      } else if (c.kind == Kind::TextList) {
        builders_.emplace_back(columnar::ListUtf8Builder());
      } else {
        builders_.emplace_back(columnar::StringBuilder());
      }
    }
    rows_ = 0;
  }
  Status flush() {
    // Avoids an empty batch at close when the row count is zero or an exact multiple of
    // kBatchRows.
    if (rows_ == 0) return {};
    std::vector<columnar::ArrayPtr> arrays;
    for (auto& b : builders_) {
      arrays.push_back(std::visit([](auto& builder) { return builder.finish(); }, b));
    }
    KORVANE_ASSIGN_OR_RETURN(auto batch, columnar::RecordBatch::make(schema_, std::move(arrays)));
    KORVANE_RETURN_IF_ERROR(writer_->write(batch));
    reset();
    return {};
  }
  std::vector<Column> columns_;
  columnar::SchemaPtr schema_;
  std::unique_ptr<columnar::ParquetWriter> writer_;
  std::vector<Builder> builders_;
  std::int64_t rows_ = 0;
};

// ---- CSV -------------------------------------------------------------------------

class CsvTableWriter final : public TableWriter {
 public:
  static Result<std::unique_ptr<TableWriter>> open(const std::filesystem::path& path,
                                                   const std::vector<Column>& columns) {
    KORVANE_ASSIGN_OR_RETURN(auto csv, columnar::CsvWriter::open(path));
    auto self = std::unique_ptr<CsvTableWriter>(new CsvTableWriter(std::move(csv)));
    self->columns_ = columns;
    std::vector<std::string> header;
    for (const Column& c : columns) header.push_back(c.name);
    // Written at opening, so a table without rows still gets its header line.
    KORVANE_RETURN_IF_ERROR(self->csv_.write_record(std::span<const std::string>(header)));
    self->fields_.resize(columns.size());
    return std::unique_ptr<TableWriter>(std::move(self));
  }

  Status write_row(const std::vector<Cell>& row) override {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Cell& cell = row[i];
      // The strings in fields_ are reused from row to row, so every branch must overwrite or clear
      // its field, or the previous row's value would show.
      std::string& f = fields_[i];
      if (cell.tag == Cell::Tag::Null) {
        // In the CSV a null, an empty text and an empty list all end up as the same empty field.
        f.clear();
      } else if (cell.tag == Cell::Tag::Text) {
        f = cell.text;
      } else if (cell.tag == Cell::Tag::List) {
        f.clear();
        for (std::size_t k = 0; k < cell.items.size(); ++k) {
          // The separator goes before every item but the first: A, B and C give "A|B|C".
          if (k > 0) f += '|';
          f += cell.items[k];
        }
      } else if (columns_[i].kind == Kind::Date) {
        f = iso_date(static_cast<std::int32_t>(cell.number));
      } else if (columns_[i].kind == Kind::DateTime) {
        f = datetime_text(cell.number);
      } else {
        f = std::to_string(cell.number);
      }
    }
    return csv_.write_record(std::span<const std::string>(fields_));
  }

  Status close() override { return csv_.close(); }

 private:
  explicit CsvTableWriter(columnar::CsvWriter csv) : csv_(std::move(csv)) {}
  columnar::CsvWriter csv_;
  std::vector<Column> columns_;
  std::vector<std::string> fields_;
};

}  // namespace

Result<std::unique_ptr<TableWriter>> open_table_writer(Format format, const std::filesystem::path& path,
                                                       std::string_view table_name, const std::vector<Column>& columns,
                                                       std::int64_t rows) {
  switch (format) {
    case Format::Sas7bdat: return SasWriter::open(path, table_name, columns, rows);
    case Format::Parquet: return ParquetTableWriter::open(path, columns);
    case Format::Csv: return CsvTableWriter::open(path, columns);
  }
  // Reached only by a value that matches no case above.
  return std::unexpected(Error("unknown output format"));
}

}  // namespace korvane::synth
