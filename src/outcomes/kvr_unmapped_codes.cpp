#include "outcomes/kvr_unmapped_codes.h"

#include <algorithm>
#include <map>

#include "runtime/text.h"

namespace korvane::outcomes {

std::vector<KvrUnmappedCodeRow> count_unmapped_codes(const std::vector<lpr::KvrDiagnosisRow>& evidence,
                                                     code_sets::KvrCodeSets& code_sets) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& row : evidence) {
    const std::string_view trimmed = trim_unicode(row.diagnosis_code);
    if (trimmed.empty() || code_sets.is_relevant(trimmed)) continue;
    auto it = counts.find(trimmed);
    if (it == counts.end()) it = counts.emplace(std::string(trimmed), 0).first;
    ++it->second;
  }
  std::vector<KvrUnmappedCodeRow> rows;
  rows.reserve(counts.size());
  for (auto& [code, count] : counts) rows.push_back(KvrUnmappedCodeRow{code, count});
  std::stable_sort(rows.begin(), rows.end(), [](const KvrUnmappedCodeRow& a, const KvrUnmappedCodeRow& b) {
    return a.count > b.count;
  });
  return rows;
}

}  // namespace korvane::outcomes
