#include "lpr/lpr2_readers.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include <tbb/parallel_for.h>

#include "lpr/concat.h"
#include "lpr/register_files.h"
#include "registers/parquet_readers.h"
#include "registers/register_readers.h"
#include "runtime/text.h"

namespace korvane::lpr {
namespace {

using registers::Lpr2AdmissionIndexEntry;
using registers::Lpr2DiagnosisRecord;
using registers::Lpr2VisitRecord;
template <class T>
using FileResult = std::expected<T, RegisterFieldError>;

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
  if (!source) return std::unexpected(source.error());
  return sas(**source);
}

// Folds the files' results in list order, moving every row once.
template <class Slots>
void fold_slots(LprContactPartial& acc, Slots& slots) {
  std::vector<std::vector<LprContact>*> parts;
  for (auto& s : slots) {
    if (s) parts.push_back(&(**s).contacts);
  }
  append_parts(acc.contacts, parts);
  for (auto& s : slots) {
    if (!s) continue;
    auto& lookup = (**s).lookup;
    if (acc.lookup.empty()) {
      acc.lookup = std::move(lookup);
    } else {
      for (auto& [recnum, value] : lookup) acc.lookup.insert_or_assign(recnum, std::move(value));
    }
    s.reset();
  }
}
template <class T, class Slots>
void fold_slots(std::vector<T>& acc, Slots& slots) {
  std::vector<std::vector<T>*> parts;
  for (auto& s : slots) {
    if (s) parts.push_back(&**s);
  }
  append_parts(acc, parts);
  for (auto& s : slots) s.reset();
}

// The multi-file driver: files read in parallel, each into its own slot;
// the slots are folded in list order. After a failure no further file is
// started; the error of the earliest failed file in the list is returned.
template <class Acc, class PerFile>
LprResult<Acc> read_file_list(const PathList& files, std::string_view scan_label, std::string_view log_message,
                              StepSpan* span, PerFile&& per_file) {
  std::vector<std::optional<FileResult<Acc>>> slots(files.size());
  std::atomic<bool> stop{false};
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    if (stop.load()) return;
    if (!log_message.empty()) log_path_event(log_message, files[i]);
    slots[i] = per_file(files[i]);
    if (!*slots[i]) {
      stop.store(true);
      return;
    }
    if (span) span->inc(1);
  });
  Acc acc{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!slots[i]) continue;  // not started after a failure elsewhere
    if (!*slots[i]) return std::unexpected(lpr_read_error(scan_label, files[i].string(), slots[i]->error()));
  }
  fold_slots(acc, slots);
  return acc;
}

bool blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace

void LprContactPartial::merge(LprContactPartial&& other) {
  if (contacts.empty() && contacts.capacity() < other.contacts.size()) {
    contacts = std::move(other.contacts);
  } else {
    const std::size_t needed = contacts.size() + other.contacts.size();
    if (needed > contacts.capacity()) contacts.reserve(std::max(needed, 2 * contacts.capacity()));
    std::move(other.contacts.begin(), other.contacts.end(), std::back_inserter(contacts));
  }
  if (lookup.empty()) {
    lookup = std::move(other.lookup);
  } else {
    for (auto& [recnum, value] : other.lookup) lookup.insert_or_assign(recnum, std::move(value));
  }
  other = {};
}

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

LprResult<LprContactPartial> read_lpr2_admissions(const PathList& files, std::string_view log_message,
                                                  const registers::EventKeepFilter* filter, StepSpan* span) {
  auto per_file = [&](const std::filesystem::path& path) -> FileResult<LprContactPartial> {
    auto rows = read_lpr2_admission_rows(path, filter);
    if (!rows) return std::unexpected(rows.error());
    LprContactPartial part;
    part.contacts.reserve(rows->size());
    for (auto& row : *rows) {
      if (blank(row.person_id) || blank(row.recnum)) continue;
      part.contacts.push_back(admission_contact(row));
      part.lookup.insert_or_assign(row.recnum, std::make_pair(row.person_id, row.admission_date));
    }
    return part;
  };
  return read_file_list<LprContactPartial>(files, kAdmissionsLabel, log_message, span, per_file);
}

LprResult<LprContactPartial> read_lpr2_visits(const PathList& files, std::string_view log_message,
                                              const registers::EventKeepFilter* filter,
                                              const Lpr2AdmissionLookup& admissions, StepSpan* span) {
  auto per_file = [&](const std::filesystem::path& path) -> FileResult<LprContactPartial> {
    auto rows = read_register_file<Lpr2VisitRecord>(
        registers::kLpr2BesRegister, path,
        [&](const std::filesystem::path& p) { return registers::read_lpr2_visits_parquet(p, filter); },
        [&](registers::SasSource& s) { return registers::read_lpr2_visits_sas(s, path, filter); });
    if (!rows) return std::unexpected(rows.error());
    LprContactPartial part;
    part.contacts.reserve(rows->size());
    for (auto& row : *rows) {
      std::string person;
      if (row.person_id) {
        person = *row.person_id;
      } else if (const auto it = admissions.find(row.recnum); it != admissions.end()) {
        person = it->second.first;
      }
      if (blank(person) || blank(row.recnum)) continue;
      part.contacts.push_back(visit_contact(row, std::move(person)));
    }
    return part;
  };
  return read_file_list<LprContactPartial>(files, kVisitsLabel, log_message, span, per_file);
}

LprResult<std::vector<Lpr2DiagnosisRecord>> read_lpr2_diagnoses(const PathList& files,
                                                                const registers::RecnumSet* admitted, StepSpan* span,
                                                                registers::Lpr2DiagnosisJoin* join) {
  const registers::Lpr2DiagnosisFilter filter{admitted, join};
  auto per_file = [&](const std::filesystem::path& path) { return read_lpr2_diagnosis_rows(path, filter); };
  return read_file_list<std::vector<Lpr2DiagnosisRecord>>(files, kDiagnosesLabel, "Reading LPR2 diagnoses", span,
                                                           per_file);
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
    out.push_back(std::move(*rows));
  }
  return out;
}

}  // namespace korvane::lpr
