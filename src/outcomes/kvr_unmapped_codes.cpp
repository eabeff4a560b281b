/*
 * Adds up the evidence rows of each unmapped code and returns the codes in a fixed order of
 * frequency.
 */
#include "outcomes/kvr_unmapped_codes.h"

#include <algorithm>
#include <unordered_map>

#include "runtime/text.h"

namespace korvane::outcomes {

std::vector<KvrUnmappedCodeRow> count_unmapped_codes(const EvidenceRows& evidence,
                                                     code_sets::KvrCodeSets& code_sets) {
  return count_unmapped_codes(classify_evidence_codes(evidence, code_sets));
}

std::vector<KvrUnmappedCodeRow> count_unmapped_codes(const EvidenceCodes& codes) {
  // Counts are kept per trimmed text; several raw texts may trim alike.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (std::size_t c = 0; c < codes.texts.size(); ++c) {
    // Adds rather than assigns: " X1" with 2 rows and "X1" with 3 share one entry of 5.
    if (codes.facts[c].unmapped) counts[trim_unicode(codes.texts[c])] += codes.rows[c];
  }
  std::vector<KvrUnmappedCodeRow> rows;
  rows.reserve(counts.size());
  for (const auto& [code, count] : counts) rows.push_back(KvrUnmappedCodeRow{std::string(code), count});
  // Codes are distinct here, so the tie-break leaves no equal rows and the hash map's order never
  // shows.
  std::sort(rows.begin(), rows.end(), [](const KvrUnmappedCodeRow& a, const KvrUnmappedCodeRow& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.code < b.code;
  });
  return rows;
}

}  // namespace korvane::outcomes
