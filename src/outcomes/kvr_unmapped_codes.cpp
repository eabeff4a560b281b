#include "outcomes/kvr_unmapped_codes.h"

#include <algorithm>
#include <unordered_map>

#include "runtime/text.h"

namespace korvane::outcomes {

std::vector<KvrUnmappedCodeRow> count_unmapped_codes(const EvidenceRows& evidence,
                                                     code_sets::KvrCodeSets& code_sets) {
  // Relevance is asked once per distinct raw text; counts are kept per
  // trimmed text. Keys point into the evidence rows.
  std::unordered_map<std::string_view, bool> unmapped_raw;
  std::unordered_map<std::string_view, std::uint64_t> counts;
  evidence.for_each([&](const lpr::KvrDiagnosisRow& row) {
    auto raw = unmapped_raw.find(row.diagnosis_code);
    if (raw == unmapped_raw.end()) {
      const std::string_view trimmed = trim_unicode(row.diagnosis_code);
      raw = unmapped_raw.emplace(row.diagnosis_code, !trimmed.empty() && !code_sets.is_relevant(trimmed)).first;
    }
    if (raw->second) ++counts[trim_unicode(row.diagnosis_code)];
  });
  std::vector<KvrUnmappedCodeRow> rows;
  rows.reserve(counts.size());
  for (const auto& [code, count] : counts) rows.push_back(KvrUnmappedCodeRow{std::string(code), count});
  std::sort(rows.begin(), rows.end(), [](const KvrUnmappedCodeRow& a, const KvrUnmappedCodeRow& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.code < b.code;
  });
  return rows;
}

}  // namespace korvane::outcomes
