// An opened SAS7BDAT data set.
//
//   auto reader = SasReader::open(path);        // header, metadata, columns
//   for (const SasColumn& c : reader->columns) ...
//   auto rows = reader->unordered_scan(threads, sink);   // see scan.h
//
// Row iteration in file order is RowIterator (row_iterator.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sas7bdat/error.h"
#include "sas7bdat/file_handle.h"
#include "sas7bdat/metadata.h"
#include "sas7bdat/row_sink.h"
#include "sas7bdat/text.h"
#include "sas7bdat/warnings.h"

namespace korvane::sas7bdat {

// The column-text blocks of a data set and its character encoding.
class TextStore {
 public:
  std::vector<std::vector<std::uint8_t>> blocks;
  Encoding encoding = resolve_encoding(std::nullopt);

  // Absent for a reference of length 0; the decoded text; or a Corrupted error
  // located at the reference's block. Text the encoding cannot decode comes
  // back as UTF-8 with U+FFFD replacements.
  SasResult<std::optional<std::string>> resolve(const TextRef& ref, TextDecoder& decoder) const;
};

class SasReader {
 public:
  // Opens and parses the data set at `path`: header, metadata pages, columns.
  // Warnings of the open and of every later read of this data set go to
  // `options.on_warning`.
  static SasResult<SasReader> open(const std::string& path, ReaderOptions options = {});

  SasReader(SasReader&&) = default;
  SasReader& operator=(SasReader&&) = default;

  std::vector<SasColumn> columns;
  SasHeader header;
  // Rows on the pages, deleted ones included.
  std::uint64_t row_count = 0;
  // Of those, the rows SAS marked deleted (a DELETE in place, say) and kept
  // on their pages until the data set is written anew.
  std::uint64_t deleted_row_count = 0;
  std::uint32_t row_length = 0;
  std::uint64_t mix_page_row_count = 0;
  Compression compression = Compression::None;
  std::optional<std::string> dataset_label;
  std::vector<ColumnEntry> entries;
  TextStore text_store;
  std::optional<std::vector<std::uint16_t>> column_list;
  std::optional<std::string> path;
  FileHandle file;
  bool profile_pending = false;
  WarningHandler on_warning;

  // Hands `message` to the caller's warning handler, if there is one.
  void warn(std::string_view message) const {
    if (on_warning) on_warning(message);
  }

  std::uint64_t page_count() const { return header.page_count; }

  // The special missing-value pre-pass; only runs when `profile_pending` is
  // set, which open never does, so it returns success at once.
  SasStatus scan_special_missing_values();

  // Hands every row to `sink` and returns how many rows it delivered: in file
  // order on the calling thread when `threads` < 2, else through the parallel
  // scan (scan.h). Either way the count is checked against `row_count`.
  SasResult<std::uint64_t> unordered_scan(std::uint64_t threads, RowSink& sink) const;

  // Whether a whole read that handed out `delivered` rows and passed over
  // `deleted` rows marked deleted (RowIterator::deleted_rows) read every row
  // the data set declares. Fails with InvalidMetadata otherwise.
  SasStatus check_rows_read(std::uint64_t delivered, std::uint64_t deleted) const;

 private:
  SasReader() = default;
};

}  // namespace korvane::sas7bdat
