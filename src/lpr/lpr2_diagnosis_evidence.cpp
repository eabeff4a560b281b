/*
 * Turns diagnoses into evidence rows by looking up each RECNUM among the admissions.
 * collect_lpr2_diagnosis_evidence chooses the sources. With a cached or artifact index,
 * lpr2_map_evidence_parts makes views block by block, which are then joined and turned into rows.
 * With admissions read from the register, collect_sorted_evidence searches a sorted list instead.
 * The routes differ on a repeated RECNUM: the sorted list serves the first row read, the artifact
 * look-up the last. Views point into the diagnoses and the look-up, so both must outlive them.
 */
#include "lpr/lpr2_diagnosis_evidence.h"

#include <algorithm>
#include <string_view>

#include <tbb/parallel_for.h>

#include "lpr/lpr2_register_reread.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "runtime/text.h"

namespace korvane::lpr {

namespace {

KvrDiagnosisRow evidence_row(std::string_view person, const std::optional<registers::Date>& admitted,
                             const registers::Lpr2DiagnosisRecord& d) {
  return {registers::ShortText(person), d.diagnosis_code, admitted ? admitted : d.diagnosis_date};
}

// Both texts are views into the admission rows, so those rows must stay in place while the look-up
// is in use.
struct LookupEntry {
  std::string_view recnum;
  std::string_view person_id;
  std::optional<registers::Date> admission_date;
};

std::vector<KvrDiagnosisRow> collect_sorted_evidence(const Lpr2DiagnosisList& diagnoses,
                                                     const std::vector<registers::Lpr2AdmissionIndexEntry>& rows) {
  std::vector<LookupEntry> lookup;
  lookup.reserve(rows.size());
  for (const auto& r : rows) {
    // Skipped before the sort, so a row without a person cannot hide a later row of the same
    // RECNUM that has one.
    if (is_blank(r.person_id)) continue;
    lookup.push_back({r.recnum, r.person_id, r.admission_date});
  }
  // Stable, so of several admissions with one RECNUM the first read wins.
  std::stable_sort(lookup.begin(), lookup.end(), [](const auto& a, const auto& b) { return a.recnum < b.recnum; });
  std::vector<KvrDiagnosisRow> out;
  for (const auto& d : diagnoses) {
    // The search stops at the first entry not below the key, which is the first of a run of equal
    // RECNUMs. For an unknown RECNUM it stops at the next greater entry or at the end, hence the
    // equality test.
    const auto hit = std::lower_bound(lookup.begin(), lookup.end(), std::string_view(d.recnum),
                                      [](const LookupEntry& e, std::string_view key) { return e.recnum < key; });
    if (hit == lookup.end() || hit->recnum != d.recnum) continue;
    if (is_blank(d.diagnosis_code)) continue;
    out.push_back(evidence_row(hit->person_id, hit->admission_date, d));
  }
  return out;
}

}  // namespace

KvrDiagnosisViewParts lpr2_map_evidence_parts(const Lpr2DiagnosisList& diagnoses,
                                              const Lpr2AdmissionLookup& admissions) {
  if (admissions.empty()) return {};
  constexpr std::size_t kBlock = 16384;
  const std::size_t n = diagnoses.size();
  // Rounded up: 40000 diagnoses give (40000 + 16383) / 16384 = 3 parts, the last with 40000 -
  // 32768 = 7232 of them. No diagnoses give no parts.
  KvrDiagnosisViewParts parts((n + kBlock - 1) / kBlock);
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t b) {
    std::vector<KvrDiagnosisView>& part = parts[b];
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    part.reserve(end - begin);
    // The diagnoses of one admission mostly follow each other: a RECNUM
    // like the one before reuses its look-up.
    const registers::ShortText* last_recnum = nullptr;
    // Stays null after a failed look-up, so a run of diagnoses with one unknown RECNUM is also
    // searched once. Being local to the block, it is not shared between tasks.
    const Lpr2AdmissionLookup::Entry* admission = nullptr;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& d = diagnoses[i];
      if (!last_recnum || d.recnum != *last_recnum) {
        admission = admissions.find(d.recnum);
        last_recnum = &d.recnum;
      }
      if (!admission || is_blank(d.diagnosis_code)) continue;
      const auto& admitted = admission->admission_date;
      part.push_back({admission->person_id, d.diagnosis_code, admitted ? admitted : d.diagnosis_date});
    }
  });
  return parts;
}

std::vector<KvrDiagnosisView> lpr2_map_evidence_views(const Lpr2DiagnosisList& diagnoses,
                                                      const Lpr2AdmissionLookup& admissions) {
  return joined_parts(lpr2_map_evidence_parts(diagnoses, admissions));
}

std::vector<KvrDiagnosisRow> collect_lpr2_map_evidence(const Lpr2DiagnosisList& diagnoses,
                                                       const Lpr2AdmissionLookup& admissions) {
  return rows_of_views(lpr2_map_evidence_views(diagnoses, admissions));
}

std::expected<std::vector<KvrDiagnosisRow>, CohortBuilderError> collect_lpr2_diagnosis_evidence(
    const std::filesystem::path& output_dir, const std::vector<std::string>& roots,
    const config::LprComponentConfig& lpr, const LprCachePayload* payload) {
  if (!lpr.lpr2_diagnoses_path || is_blank(*lpr.lpr2_diagnoses_path) || is_blank(lpr.lpr2_admissions_path)) {
    return std::vector<KvrDiagnosisRow>{};
  }

  Lpr2DiagnosisList owned;
  // Points at the cache's list when there is one, which is then not copied, and otherwise at
  // `owned`, filled below.
  const Lpr2DiagnosisList* diagnoses = &owned;
  if (payload && payload->lpr2_diagnoses) {
    diagnoses = &*payload->lpr2_diagnoses;
  } else if (auto from_file = read_lpr2_diagnoses_artifact(output_dir)) {
    owned = std::move(*from_file);
  } else {
    auto from_registers = read_lpr2_diagnosis_registers(roots, *lpr.lpr2_diagnoses_path);
    KORVANE_RETURN_IF_ERROR(from_registers);
    owned = std::move(*from_registers);
  }

  // A payload settles the admissions by itself: its index is used even when it held no diagnoses
  // and these came from an artifact or the registers.
  if (payload) return collect_lpr2_map_evidence(*diagnoses, payload->lpr2_admission_index);
  if (auto index_rows = read_lpr2_admission_index_artifact(output_dir)) {
    // In the artifact's row order, so that of a repeated RECNUM the last row wins.
    std::vector<Lpr2AdmissionLookup::Entry> rows;
    rows.reserve(index_rows->size());
    for (auto& r : *index_rows) rows.push_back({std::move(r.recnum), std::move(r.person_id), r.admission_date});
    // The look-up is a temporary that ends with this statement, so rows can be returned from here
    // but not views into it.
    return collect_lpr2_map_evidence(*diagnoses, Lpr2AdmissionLookup::of_rows(std::move(rows)));
  }
  auto admissions = read_lpr2_admission_register(roots, lpr.lpr2_admissions_path);
  if (!admissions) {
    DecodeContext context;
    context.kind = "kvr_read";
    context.source = admissions.error().to_string();
    return std::unexpected(CohortBuilderError::boundary(CohortBuilderErrorKind::LprRead, std::move(context)));
  }
  return collect_sorted_evidence(*diagnoses, *admissions);
}

}  // namespace korvane::lpr
