// "kvr_unmapped_codes.csv": the non-blank codes that fall into no category,
// counted by their trimmed text, most frequent first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "outcomes/code_sets.h"
#include "outcomes/evidence_codes.h"
#include "outcomes/evidence_rows.h"
#include "lpr/lpr_types.h"
#include "runtime/error.h"

namespace korvane::outcomes {

struct KvrUnmappedCodeRow {
  std::string code;
  std::uint64_t count = 0;
  bool operator==(const KvrUnmappedCodeRow&) const = default;

  static constexpr std::string_view kTypeName = "study_report_io::csv::KvrUnmappedCodeRow";
  static std::vector<std::string_view> csv_header() { return {"code", "count"}; }
  std::vector<std::string> csv_fields() const { return {code, std::to_string(count)}; }
};

// One row per distinct trimmed unmapped code, by count descending, then code
// ascending by bytes.
std::vector<KvrUnmappedCodeRow> count_unmapped_codes(const EvidenceRows& evidence,
                                                     code_sets::KvrCodeSets& code_sets);
// The same from the evidence's classified codes.
std::vector<KvrUnmappedCodeRow> count_unmapped_codes(const EvidenceCodes& codes);

}  // namespace korvane::outcomes
