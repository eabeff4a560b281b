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
  return {std::string(person), d.diagnosis_code, admitted ? admitted : d.diagnosis_date};
}

struct LookupEntry {
  std::string_view recnum;
  std::string_view person_id;
  std::optional<registers::Date> admission_date;
};

std::vector<KvrDiagnosisRow> collect_sorted_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                                     const std::vector<registers::Lpr2AdmissionIndexEntry>& rows) {
  std::vector<LookupEntry> lookup;
  lookup.reserve(rows.size());
  for (const auto& r : rows) {
    if (is_blank(r.person_id)) continue;
    lookup.push_back({r.recnum, r.person_id, r.admission_date});
  }
  // Stable, so of several admissions with one RECNUM the first read wins.
  std::stable_sort(lookup.begin(), lookup.end(), [](const auto& a, const auto& b) { return a.recnum < b.recnum; });
  std::vector<KvrDiagnosisRow> out;
  for (const auto& d : diagnoses) {
    const auto hit = std::lower_bound(lookup.begin(), lookup.end(), std::string_view(d.recnum),
                                      [](const LookupEntry& e, std::string_view key) { return e.recnum < key; });
    if (hit == lookup.end() || hit->recnum != d.recnum) continue;
    if (is_blank(d.diagnosis_code)) continue;
    out.push_back(evidence_row(hit->person_id, hit->admission_date, d));
  }
  return out;
}

}  // namespace

std::vector<KvrDiagnosisView> lpr2_map_evidence_views(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                                      const Lpr2AdmissionLookup& admissions) {
  if (admissions.empty()) return {};
  // The lookups run in blocks on the pool; the blocks are joined in
  // diagnosis order.
  constexpr std::size_t kBlock = 16384;
  const std::size_t blocks = (diagnoses.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<KvrDiagnosisView>> parts(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t end = std::min(diagnoses.size(), (b + 1) * kBlock);
    for (std::size_t i = b * kBlock; i < end; ++i) {
      const auto& d = diagnoses[i];
      const auto hit = admissions.find(d.recnum);
      if (hit == admissions.end()) continue;
      if (is_blank(d.diagnosis_code)) continue;
      const auto& [person, admitted] = hit->second;
      parts[b].push_back({person, d.diagnosis_code, admitted ? admitted : d.diagnosis_date});
    }
  });
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  std::vector<KvrDiagnosisView> out;
  out.reserve(total);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<KvrDiagnosisRow> collect_lpr2_map_evidence(const std::vector<registers::Lpr2DiagnosisRecord>& diagnoses,
                                                       const Lpr2AdmissionLookup& admissions) {
  return rows_of_views(lpr2_map_evidence_views(diagnoses, admissions));
}

std::expected<std::vector<KvrDiagnosisRow>, CohortBuilderError> collect_lpr2_diagnosis_evidence(
    const std::filesystem::path& output_dir, const std::vector<std::string>& roots,
    const config::LprComponentConfig& lpr, const LprCachePayload* payload) {
  if (!lpr.lpr2_diagnoses_path || is_blank(*lpr.lpr2_diagnoses_path) || is_blank(lpr.lpr2_admissions_path)) {
    return std::vector<KvrDiagnosisRow>{};
  }

  std::vector<registers::Lpr2DiagnosisRecord> owned;
  const std::vector<registers::Lpr2DiagnosisRecord>* diagnoses = &owned;
  if (payload && payload->lpr2_diagnoses) {
    diagnoses = &*payload->lpr2_diagnoses;
  } else if (auto from_file = read_lpr2_diagnoses_artifact(output_dir)) {
    owned = std::move(*from_file);
  } else {
    auto from_registers = read_lpr2_diagnosis_registers(roots, *lpr.lpr2_diagnoses_path);
    KORVANE_RETURN_IF_ERROR(from_registers);
    owned = std::move(*from_registers);
  }

  if (payload) return collect_lpr2_map_evidence(*diagnoses, payload->lpr2_admission_index);
  if (auto index_rows = read_lpr2_admission_index_artifact(output_dir)) {
    Lpr2AdmissionLookup map;
    map.reserve(index_rows->size());
    for (auto& r : *index_rows)
      map.insert_or_assign(std::move(r.recnum), std::make_pair(std::move(r.person_id), r.admission_date));
    return collect_lpr2_map_evidence(*diagnoses, map);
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
