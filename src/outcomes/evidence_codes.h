// The code texts of the evidence, each classified once: every distinct code
// text with what the fold and the unmapped-code count need of it, how many
// rows carry it, and the text's number for every row. Formed in blocks on
// the worker pool; the numbers follow the first occurrence in evidence
// order, so they do not depend on the number of workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcomes/code_sets.h"
#include "outcomes/evidence_rows.h"

namespace korvane::outcomes {

// What the outcome step needs of one distinct code text; every field depends
// on the text alone.
struct CodeFacts {
  bool blank = false;      // empty after trimming
  bool relevant = false;   // of the text as given
  bool unmapped = false;   // trimmed text not blank and not relevant
  std::uint64_t mask = 0;  // relevant codes only
  std::string normalised;  // relevant codes only
  std::optional<std::string> chapter;  // relevant codes only
};

struct EvidenceCodes {
  std::vector<std::string_view> texts;  // distinct code texts, by first occurrence
  std::vector<CodeFacts> facts;         // of texts[i]
  std::vector<std::uint64_t> rows;      // evidence rows with texts[i]
  std::vector<std::uint32_t> code_of_row;  // per evidence row: its text's number
};

// The texts point into the evidence, which must outlive the result.
EvidenceCodes classify_evidence_codes(const EvidenceRows& evidence, code_sets::KvrCodeSets& code_sets);

}  // namespace korvane::outcomes
