// The LPR2 readers of the contact cache: admissions (LPR2_ADM) into inpatient
// contacts and the RECNUM admission lookup, visits (LPR2_BES) into outpatient
// contacts, diagnoses (LPR2_DIAG) and their RECNUMs alone.
//
// The files of a list are read in parallel on the worker pool; results are
// combined in list order, so contacts come grouped by file in list order and
// within a file in row order. A failing file ends the read with
// "failed to read LPR SAS7BDAT: io boundary error: kind={label} path={file} source={error}".
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "lpr/lpr_types.h"
#include "registers/keep_filters.h"
#include "registers/lpr2.h"
#include "registers/records.h"
#include "runtime/logging.h"
#include "runtime/paths.h"
#include "registers/register_error.h"

namespace korvane::lpr {

template <class T>
using LprResult = std::expected<T, CohortBuilderError>;

// Contacts not yet in their list: the kept rows of a register's files,
// files in list order, rows in row order. A row becomes its contact only
// where it is moved into the list that holds the contacts of every register,
// so no contact is made twice.
template <class Row>
class PendingContacts {
 public:
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Appends the rows of the next file.
  void add_file(std::vector<Row> rows);
  // Makes the contacts, in order, over out[0, size()), whose elements exist,
  // moving from the rows; each file's rows are freed once made. On the pool.
  void move_into(LprContact* out);
  // The contacts in a list of their own.
  std::vector<LprContact> take();

 private:
  std::vector<std::vector<Row>> files_;
};

// The admissions' contacts and their admission lookup.
struct Lpr2AdmissionRead {
  PendingContacts<registers::Lpr2AdmissionIndexEntry> contacts;
  Lpr2AdmissionLookup lookup;
};
// The visits' contacts; each row's person is resolved.
struct Lpr2VisitRead {
  PendingContacts<registers::Lpr2VisitRecord> contacts;
};

// `filter` null keeps every row (the readers still drop blank keys).
// `span` may be null; it advances by one per finished file.
LprResult<Lpr2AdmissionRead> read_lpr2_admissions(const PathList& files, std::string_view log_message,
                                                  const registers::EventKeepFilter* filter, StepSpan* span);
LprResult<Lpr2VisitRead> read_lpr2_visits(const PathList& files, std::string_view log_message,
                                          const registers::EventKeepFilter* filter,
                                          const Lpr2AdmissionLookup& admissions, StepSpan* span);
// `admitted` null keeps every diagnosis; SAS7BDAT rows with an empty RECNUM
// pass any filter, Parquet rows with a blank RECNUM or code never pass.
// With `join` the keep rule takes the admitted RECNUMs of `join` instead of
// `admitted`, and every row the format's reader decodes is counted there.
LprResult<Lpr2DiagnosisList> read_lpr2_diagnoses(const PathList& files,
                                                                         const registers::RecnumSet* admitted,
                                                                         StepSpan* span,
                                                                         registers::Lpr2DiagnosisJoin* join = nullptr);
// The RECNUM texts of each file (empty texts kept), one list per file in
// list order; files are read one after another and the first failure ends it.
LprResult<std::vector<std::vector<std::string>>> read_lpr2_diagnosis_recnums(const PathList& files);

// One register file's decoded rows in row order, before the readers' own
// steps: Parquet by its extension, every other file as SAS7BDAT (a file that
// cannot be opened: io error, field "sas_open" or "parquet_read").
std::expected<std::vector<registers::Lpr2AdmissionIndexEntry>, RegisterFieldError> read_lpr2_admission_rows(
    const std::filesystem::path& path, const registers::EventKeepFilter* filter);
std::expected<std::vector<registers::Lpr2DiagnosisRecord>, RegisterFieldError> read_lpr2_diagnosis_rows(
    const std::filesystem::path& path, const registers::RecnumSet* admitted);
std::expected<std::vector<registers::Lpr2DiagnosisRecord>, RegisterFieldError> read_lpr2_diagnosis_rows(
    const std::filesystem::path& path, const registers::Lpr2DiagnosisFilter& filter);

// The admission row's contact (Inpatient, dates at midnight) and the visit
// row's (Outpatient, start = end = visit date).
LprContact admission_contact(const registers::Lpr2AdmissionIndexEntry& row);
LprContact visit_contact(const registers::Lpr2VisitRecord& row, std::string person_id);

}  // namespace korvane::lpr
