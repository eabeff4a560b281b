// LPR3 file pairs: the KONTAKTER and KONTAKT files (and DIAGNOSER and
// DIAGNOSE files) of one period, found by their names, and the join of one
// contact pair into raw contacts.
//
// Pairing: after the name filter each file's key is the part of its stem
// after the table name, compared without ASCII case ("KONTAKTER_2019" and
// "kontakt_2019" share "_2019"). A file without a partner, or two files of
// one table with the same key, is a configuration error naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lpr/lpr2_readers.h"
#include "lpr/lpr_types.h"
#include "lpr/patient_types.h"
#include "registers/keep_filters.h"
#include "registers/records.h"
#include "runtime/paths.h"
#include "registers/register_error.h"

namespace korvane::lpr {

// Keeps the files whose stem is the kind, or begins with it followed by
// anything but an ASCII letter (ASCII case ignored): "KONTAKT" keeps
// kontakt_2019.parquet and drops KONTAKTER_2019.parquet. Returns the kept
// files in order and the number dropped.
std::pair<PathList, std::uint64_t> filter_kind_files(PathList files, std::string_view kind);

// Whether the file's stem names the table `kind` (ASCII case ignored): the
// kind stands in it neither right after nor right before an ASCII letter, so
// lpr_f_diagnoser_2019 names DIAGNOSER but not DIAGNOSE.
bool names_table(const std::filesystem::path& file, std::string_view kind);

// Drops the files that name the other table and not their own (a DIAGNOSE
// pattern that also matches DIAGNOSER files); every other file stays, in
// order. Returns the kept files and the number dropped.
std::pair<PathList, std::uint64_t> drop_other_table_files(PathList files, std::string_view own_kind,
                                                          std::string_view other_kind);

// The period key of a file of `kind`: its stem, ASCII upper-cased, without
// the place where it names the kind (the whole stem when it names none).
std::string period_key(const std::filesystem::path& file, std::string_view kind);

using FilePair = std::pair<std::filesystem::path, std::filesystem::path>;
// Pairs the files of two tables by period key, in the order of the first
// list; two lists of equal length whose names carry no table name are
// paired by position. Errors: invalid config of `key` naming the unpaired or
// doubled file.
LprResult<std::vector<FilePair>> pair_files_by_period(const PathList& first, std::string_view first_kind,
                                                      const PathList& second, std::string_view second_kind,
                                                      std::string_view key);

// The four counters of one contact pair join.
struct Lpr3ContactPairStats {
  std::uint64_t kontakter_rows = 0;
  std::uint64_t kontakt_rows = 0;
  std::uint64_t unmatched_contact_ids = 0;
  std::uint64_t skipped_kontakt_rows = 0;
  void add(const Lpr3ContactPairStats& other);
  bool operator==(const Lpr3ContactPairStats&) const = default;
};

struct Lpr3ContactPairRead {
  Lpr3RawContactList contacts;
  Lpr3ContactPairStats stats;
};

// Left-joins KONTAKT onto KONTAKTER for one pair (both Parquet or both
// SAS7BDAT). A contact id with several KONTAKT rows takes the last of them
// in row order. `filter` null keeps every row with a non-blank contact id.
std::expected<Lpr3ContactPairRead, RegisterFieldError> read_lpr3_contact_pair(
    const std::filesystem::path& kontakter_path, const std::filesystem::path& kontakt_path,
    const registers::EventKeepFilter* filter);

// Reads the pairs in parallel; contacts in pair order, counters summed.
LprResult<Lpr3ContactPairRead> read_lpr3_contacts(const std::vector<FilePair>& pairs,
                                                  const registers::EventKeepFilter* filter, StepSpan* span);

struct Lpr3ContactLoad {
  std::vector<LprContact> contacts;
  Lpr3RawContactList raw_contacts;  // only when retained
  std::optional<Lpr3ContactIdList> contact_ids;
  std::optional<std::string> patient_type_method;
  std::optional<std::string> department_unit;
  std::optional<Lpr3ContactPairStats> pair_counters;
  std::optional<Lpr3ContactGapCounts> contact_gaps;
};

// Finds, filters (by name and study year), pairs and reads the LPR3 contact
// files, classifies the contacts and converts them. Either spec blank: an
// empty load.
LprResult<Lpr3ContactLoad> load_lpr3_contacts(const std::vector<std::string>& roots, std::string_view kontakter_spec,
                                              std::string_view kontakt_spec,
                                              const registers::EventKeepFilter* filter,
                                              std::optional<std::int32_t> first_year,
                                              std::optional<std::int32_t> last_year, bool retain_raw_contacts,
                                              const LprPatientTypeSettings& settings);

}  // namespace korvane::lpr
