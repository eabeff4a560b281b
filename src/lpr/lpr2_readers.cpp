/*
 * Reads lists of LPR2 files into contacts, an admission lookup and diagnosis lists. Each parallel
 * read passes a per-file function to read_file_list, which fills one slot per file and then has
 * the fold_slots overload of the result type combine the slots in list order. Admission and visit
 * rows wait in PendingContacts until move_into makes the contacts, while diagnoses stay in the
 * parts their reads filled. Visits need the finished admission lookup, because a visit without a
 * person takes it from there.
 */
#include "lpr/lpr2_readers.h"

#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "lpr/concat.h"
#include "lpr/register_files.h"
#include "registers/parquet_readers.h"
#include "registers/register_readers.h"
#include "runtime/first_failure.h"
#include "runtime/text.h"

namespace korvane::lpr {
namespace {

using registers::Lpr2AdmissionIndexEntry;
using registers::Lpr2DiagnosisRecord;
using registers::Lpr2VisitRecord;
// The outcome of one file, whose error does not yet carry the label and path that lpr_read_error
// adds for the caller.
template <class T>
using FileResult = std::expected<T, RegisterFieldError>;

// Each label becomes the kind in the error text of its reader, so changing one changes the
// messages callers see.
constexpr std::string_view kAdmissionsLabel = "lpr2_admissions_sas_read";
constexpr std::string_view kVisitsLabel = "lpr2_visits_sas_read";
constexpr std::string_view kDiagnosesLabel = "lpr2_diagnoses_sas_read";
constexpr std::string_view kRecnumsLabel = "lpr2_diagnosis_recnums_sas_read";

// One file of a register: Parquet by its extension, every other file as SAS7BDAT.
template <class Row, class ParquetFn, class SasFn>
FileResult<std::vector<Row>> read_register_file(std::string_view reg, const std::filesystem::path& path,
                                                ParquetFn&& parquet, SasFn&& sas) {
  if (is_parquet_path(path)) return parquet(path);
  auto source = open_register_sas(reg, path);
  KORVANE_RETURN_IF_ERROR(source);
  return sas(**source);
}

// One file's decoded rows that become contacts.
template <class Row>
struct FileRows {
  std::vector<Row> rows;
};

// Moves the texts out of the row, which must not be read afterwards. A missing date leaves the
// contact's field as it was, so the element has to come in without one.
void fill_contact(LprContact& c, Lpr2AdmissionIndexEntry&& row) {
  c.person_id = std::move(row.person_id);
  c.contact_id = std::move(row.recnum);
  c.source = LprContactSource::Admissions;
  if (row.admission_date) c.start = registers::DateTime{*row.admission_date, 0};
  if (row.discharge_date) c.end = registers::DateTime{*row.discharge_date, 0};
  c.patient_type = LprPatientType::Inpatient;
}

// The visit's person has been resolved into `person_id`.
void fill_contact(LprContact& c, Lpr2VisitRecord&& row) {
  // Dereferenced without a test: read_lpr2_visits keeps no row whose person is absent or blank.
  c.person_id = std::move(*row.person_id);
  c.contact_id = std::move(row.recnum);
  c.source = LprContactSource::Visits;
  if (row.visit_date) c.start = c.end = registers::DateTime{*row.visit_date, 0};
  c.patient_type = LprPatientType::Outpatient;
}

// Two layers: an empty optional is a file that was not started, and the inner result holds rows or
// an error. The folds unwrap both without looking for an error, so they may run only after
// read_file_list has ruled errors out.
template <class Row>
using RowSlots = std::vector<std::optional<FileResult<FileRows<Row>>>>;

// Folds the files' rows in list order: they wait as pending contacts, made
// where the contact lists are joined.
template <class Row>
void fold_rows(PendingContacts<Row>& pending, RowSlots<Row>& slots) {
  for (auto& s : slots) {
    if (s) pending.add_file(std::move((**s).rows));
    // Drops the emptied slot at once instead of keeping it until the whole fold is done.
    s.reset();
  }
}

// Admission rows also leave their RECNUM, person and date, in the same
// order, to the admission lookup.
void fold_slots(Lpr2AdmissionRead& acc, RowSlots<Lpr2AdmissionIndexEntry>& slots) {
  // Where each file's rows begin in the joined list: files of 3, 0 and 2 rows give offsets 0, 3, 3
  // and a total of 5. This lets the tasks below write to separate ranges without locking.
  std::vector<std::size_t> offsets(slots.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    offsets[i] = total;
    if (slots[i]) total += (**slots[i]).rows.size();
  }
  std::vector<Lpr2AdmissionLookup::Entry> admitted;
  // The elements must exist before the loop, since the tasks assign to them by index and do not
  // append.
  grow_for_fill(admitted, total);
  tbb::parallel_for(std::size_t{0}, slots.size(), [&](std::size_t i) {
    if (!slots[i]) return;
    const auto& rows = (**slots[i]).rows;
    // Splits within a file as well, so that one large file does not hold up the fold on a single
    // worker.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 16384), [&](const auto& r) {
      for (std::size_t j = r.begin(); j < r.end(); ++j) {
        auto& entry = admitted[offsets[i] + j];
        // Copied and not moved, because the same rows still have to become contacts.
        entry.recnum = rows[j].recnum;
        entry.person_id = rows[j].person_id;
        entry.admission_date = rows[j].admission_date;
      }
    });
  });
  // Of a RECNUM found in several files, the earliest file in list order
  // gives the entry (within a file, its last row).
  acc.lookup.merge(Lpr2AdmissionLookup::of_rows(std::move(admitted), offsets));
  // Must come after the lookup is built, as it moves the rows out of the slots.
  fold_rows(acc.contacts, slots);
}

void fold_slots(Lpr2VisitRead& acc, RowSlots<Lpr2VisitRecord>& slots) { fold_rows(acc.contacts, slots); }

template <class T, class Slots>
void fold_slots(std::vector<T>& acc, Slots& slots) {
  std::vector<std::vector<T>*> parts;
  for (auto& s : slots) {
    if (s) parts.push_back(&**s);
  }
  append_parts(acc, parts);
  for (auto& s : slots) s.reset();
}

using DiagnosisPart = RecordPart<Lpr2DiagnosisRecord>;
// The position of a part doubles as the position of its file, which read_lpr2_diagnoses relies on
// to name the file of a failed part.
struct DiagnosisParts {
  std::vector<DiagnosisPart> parts;  // in list order
};

template <class Slots>
void fold_slots(DiagnosisParts& acc, Slots& slots) {
  acc.parts.reserve(slots.size());
  for (auto& s : slots) {
    if (s) acc.parts.push_back(std::move(**s));
  }
  for (auto& s : slots) s.reset();
}

// The multi-file driver: files read in parallel, each into its own slot;
// the slots are folded in list order. After a failure no file later in the
// list is started, every earlier one still is: the error returned is that of
// the first file in the list that fails, as a reading in list order gives.
template <class Acc, class Part = Acc, class PerFile>
LprResult<Acc> read_file_list(const PathList& files, std::string_view scan_label, std::string_view log_message,
                              StepSpan* span, PerFile&& per_file) {
  // One slot per file, sized up front, so that each task writes only its own element and the
  // vector never grows while tasks run.
  std::vector<std::optional<FileResult<Part>>> slots(files.size());
  FirstFailure failure;
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    if (failure.passed(i)) return;
    if (!log_message.empty()) log_path_event(log_message, files[i]);
    slots[i] = per_file(files[i]);
    if (!*slots[i]) {
      // Records the position, so that files later in the list are skipped while earlier ones still
      // run and may replace this error with theirs.
      failure.fail(i);
      return;
    }
    // Reached only by files that were read, so a failed file does not advance the span.
    if (span) span->inc(1);
  });
  Acc acc{};
  // Goes by list order, not by the time of failure: if file 3 fails first and file 1 afterwards,
  // the error of file 1 is returned, and an unstarted file 4 is passed over.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!slots[i]) continue;  // not started after a failure elsewhere
    if (!*slots[i]) return std::unexpected(lpr_read_error(scan_label, files[i].string(), slots[i]->error()));
  }
  fold_slots(acc, slots);
  return acc;
}

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace

template <class Row>
std::size_t PendingContacts<Row>::size() const {
  std::size_t n = 0;
  for (const auto& rows : files_) n += rows.size();
  return n;
}

// A file without rows leaves no entry, so positions in files_ need not match positions in the file
// list.
template <class Row>
void PendingContacts<Row>::add_file(std::vector<Row> rows) {
  if (!rows.empty()) files_.push_back(std::move(rows));
}

template <class Row>
void PendingContacts<Row>::move_into(LprContact* out) {
  // The start of each file's contacts in `out`: files of 4 and 2 rows write to 0..3 and 4..5, so
  // the order holds whichever task finishes first.
  std::vector<std::size_t> offsets(files_.size(), 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    offsets[i] = total;
    total += files_[i].size();
  }
  tbb::parallel_for(std::size_t{0}, files_.size(), [&](std::size_t i) {
    auto& rows = files_[i];
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 16384), [&](const auto& r) {
      for (std::size_t j = r.begin(); j < r.end(); ++j) fill_contact(out[offsets[i] + j], std::move(rows[j]));
    });
    // Swapping with an empty vector gives the memory back now; clear() would keep the capacity
    // until the end.
    std::vector<Row>().swap(rows);
  });
  // Leaves size() at 0, so a second call would make no contacts.
  files_.clear();
}

template <class Row>
std::vector<LprContact> PendingContacts<Row>::take() {
  std::vector<LprContact> out;
  // The elements have to exist before move_into, and size() has to be asked first, because
  // move_into empties the list.
  grow_for_fill(out, size());
  move_into(out.data());
  return out;
}

// The member templates are defined in this source file, so every row type used elsewhere needs its
// instantiation here, and a fill_contact overload to go with it.
template class PendingContacts<Lpr2AdmissionIndexEntry>;
template class PendingContacts<Lpr2VisitRecord>;

// The copying counterpart of fill_contact for a row that the caller keeps. Both set the same
// fields, so a change to one belongs in the other.
LprContact admission_contact(const Lpr2AdmissionIndexEntry& row) {
  LprContact c;
  c.person_id = row.person_id;
  c.contact_id = row.recnum;
  c.source = LprContactSource::Admissions;
  if (row.admission_date) c.start = registers::DateTime{*row.admission_date, 0};
  if (row.discharge_date) c.end = registers::DateTime{*row.discharge_date, 0};
  c.patient_type = LprPatientType::Inpatient;
  return c;
}

// Takes the person from the argument and ignores row.person_id, which may be absent; the caller
// has to resolve it first.
LprContact visit_contact(const Lpr2VisitRecord& row, std::string person_id) {
  LprContact c;
  c.person_id = std::move(person_id);
  c.contact_id = row.recnum;
  c.source = LprContactSource::Visits;
  if (row.visit_date) c.start = c.end = registers::DateTime{*row.visit_date, 0};
  c.patient_type = LprPatientType::Outpatient;
  return c;
}

FileResult<std::vector<Lpr2AdmissionIndexEntry>> read_lpr2_admission_rows(const std::filesystem::path& path,
                                                                        const registers::EventKeepFilter* filter) {
  return read_register_file<Lpr2AdmissionIndexEntry>(
      registers::kLpr2AdmRegister, path,
      [&](const std::filesystem::path& p) { return registers::read_lpr2_admissions_parquet(p, filter); },
      [&](registers::SasSource& s) { return registers::read_lpr2_admissions_sas(s, path, filter); });
}

// Shorthand for a filter without a join, where the keep rule rests on `admitted` alone.
FileResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnosis_rows(const std::filesystem::path& path,
                                                                    const registers::RecnumSet* admitted) {
  return read_lpr2_diagnosis_rows(path, registers::Lpr2DiagnosisFilter{admitted, nullptr});
}

FileResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnosis_rows(const std::filesystem::path& path,
                                                                    const registers::Lpr2DiagnosisFilter& filter) {
  return read_register_file<Lpr2DiagnosisRecord>(
      registers::kLpr2DiagRegister, path,
      [&](const std::filesystem::path& p) { return registers::read_lpr2_diagnoses_parquet(p, filter); },
      [&](registers::SasSource& s) { return registers::read_lpr2_diagnoses_sas(s, path, filter); });
}

LprResult<Lpr2AdmissionRead> read_lpr2_admissions(const PathList& files, std::string_view log_message,
                                                  const registers::EventKeepFilter* filter, StepSpan* span) {
  using Part = FileRows<Lpr2AdmissionIndexEntry>;
  auto per_file = [&](const std::filesystem::path& path) -> FileResult<Part> {
    auto rows = read_lpr2_admission_rows(path, filter);
    KORVANE_RETURN_IF_ERROR(rows);
    // Rows with a blank person or RECNUM are dropped; the others become
    // contacts and admission lookup entries when the files are folded.
    Part part;
    part.rows = std::move(*rows);
    // Compacts in place and keeps row order: with rows A, blank, C the third row moves to index 1
    // and the list is cut to 2. The test for kept != i avoids moving a row onto itself.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < part.rows.size(); ++i) {
      auto& row = part.rows[i];
      if (blank(row.person_id) || blank(row.recnum)) continue;
      if (kept != i) part.rows[kept] = std::move(row);
      ++kept;
    }
    part.rows.resize(kept);
    return part;
  };
  return read_file_list<Lpr2AdmissionRead, Part>(files, kAdmissionsLabel, log_message, span, per_file);
}

LprResult<Lpr2VisitRead> read_lpr2_visits(const PathList& files, std::string_view log_message,
                                          const registers::EventKeepFilter* filter,
                                          const Lpr2AdmissionLookup& admissions, StepSpan* span) {
  using Part = FileRows<Lpr2VisitRecord>;
  auto per_file = [&](const std::filesystem::path& path) -> FileResult<Part> {
    auto rows = read_register_file<Lpr2VisitRecord>(
        registers::kLpr2BesRegister, path,
        [&](const std::filesystem::path& p) { return registers::read_lpr2_visits_parquet(p, filter); },
        [&](registers::SasSource& s) { return registers::read_lpr2_visits_sas(s, path, filter); });
    KORVANE_RETURN_IF_ERROR(rows);
    // Each kept row carries its resolved person; the others are dropped.
    Part part;
    part.rows = std::move(*rows);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < part.rows.size(); ++i) {
      auto& row = part.rows[i];
      // Only an absent person is looked up. One that is present but blank is not replaced, and the
      // row is dropped below.
      if (!row.person_id) {
        if (const auto* admission = admissions.find(row.recnum)) {
          row.person_id = admission->person_id;
        } else {
          // Gives the unresolved row an empty person, so that the blank test below can dereference
          // it and drops the row.
          row.person_id.emplace();
        }
      }
      if (blank(*row.person_id) || blank(row.recnum)) continue;
      if (kept != i) part.rows[kept] = std::move(row);
      ++kept;
    }
    part.rows.resize(kept);
    return part;
  };
  return read_file_list<Lpr2VisitRead, Part>(files, kVisitsLabel, log_message, span, per_file);
}

LprResult<Lpr2DiagnosisList> read_lpr2_diagnoses(const PathList& files,
                                                                const registers::RecnumSet* admitted, StepSpan* span,
                                                                registers::Lpr2DiagnosisJoin* join) {
  const registers::Lpr2DiagnosisFilter filter{admitted, join};
  // A part carries its records in one of two ways: Parquet fills `rows`, while a SAS7BDAT scan
  // hands over the sink that collected them.
  auto per_file = [&](const std::filesystem::path& path) -> FileResult<DiagnosisPart> {
    DiagnosisPart part;
    if (is_parquet_path(path)) {
      auto rows = registers::read_lpr2_diagnoses_parquet(path, filter);
      KORVANE_RETURN_IF_ERROR(rows);
      part.rows = std::move(*rows);
      return part;
    }
    auto source = open_register_sas(registers::kLpr2DiagRegister, path);
    KORVANE_RETURN_IF_ERROR(source);
    auto sink = registers::scan_lpr2_diagnoses_sas(**source, path, filter);
    KORVANE_RETURN_IF_ERROR(sink);
    part.sink = std::move(*sink);
    return part;
  };
  auto parts = read_file_list<DiagnosisParts, DiagnosisPart>(files, kDiagnosesLabel, "Reading LPR2 diagnoses", span,
                                                             per_file);
  KORVANE_RETURN_IF_ERROR(parts);
  // The records stay in the sinks that collected them: gathered into one
  // list they would be written again into fresh memory, and held twice
  // while they were.
  auto held = Lpr2DiagnosisList::of_parts(std::move(parts->parts));
  if (!held) {
    // The error is the index of the part that failed. It serves as a file index because a read
    // that gets this far has a filled slot, and so a part, for every file.
    return std::unexpected(lpr_read_error(
        kDiagnosesLabel, files[held.error()].string(),
        registers::drain_error(registers::ErrorWording::PatientRegister, registers::kLpr2DiagRegister,
                               registers::kSasSinkPoisoned)));
  }
  return std::move(*held);
}

LprResult<std::vector<std::vector<std::string>>> read_lpr2_diagnosis_recnums(const PathList& files) {
  std::vector<std::vector<std::string>> out;
  out.reserve(files.size());
  for (const auto& path : files) {
    auto rows = read_register_file<std::string>(
        registers::kLpr2DiagRegister, path,
        [&](const std::filesystem::path& p) { return registers::read_lpr2_diag_recnums_parquet(p); },
        [&](registers::SasSource& s) { return registers::read_lpr2_diag_recnums_sas(s); });
    if (!rows) return std::unexpected(lpr_read_error(kRecnumsLabel, path.string(), rows.error()));
    // Pushed even when the file gave no RECNUMs, so that out[i] belongs to files[i].
    out.push_back(std::move(*rows));
  }
  return out;
}

}  // namespace korvane::lpr
