#include "outcomes/evidence_codes.h"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "outcomes/kvr_results.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

constexpr std::size_t kBlock = 1 << 16;

CodeFacts code_facts(std::string_view code, code_sets::KvrCodeSets& code_sets) {
  CodeFacts facts;
  const std::string_view trimmed = trim_unicode(code);
  if (trimmed.empty()) {
    facts.blank = true;
    return facts;
  }
  facts.unmapped = !code_sets.is_relevant(trimmed);
  facts.relevant = code_sets.is_relevant(code);
  if (!facts.relevant) return facts;
  facts.mask = code_sets.category_mask(code);
  facts.normalised = code_sets::normalize_code(code).value_or(std::string());
  facts.chapter = icd10_chapter(code);
  return facts;
}

// The distinct texts of one block of rows, by first occurrence, with their
// row counts, and the block's rows numbered by those texts.
struct BlockCodes {
  std::vector<std::string_view> texts;
  std::vector<std::uint64_t> rows;
};

}  // namespace

EvidenceCodes classify_evidence_codes(const EvidenceRows& evidence, code_sets::KvrCodeSets& code_sets) {
  EvidenceCodes out;
  const std::size_t n = evidence.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  out.code_of_row.resize(n);
  std::vector<BlockCodes> local(blocks);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    BlockCodes& block = local[b];
    std::unordered_map<std::string_view, std::uint32_t> number;
    std::uint32_t* code_of_row = out.code_of_row.data() + begin;
    evidence.for_each(begin, end, [&](const EvidenceView& row) {
      const auto [at, added] = number.try_emplace(row.diagnosis_code, static_cast<std::uint32_t>(block.texts.size()));
      if (added) {
        block.texts.push_back(row.diagnosis_code);
        block.rows.push_back(0);
      }
      ++block.rows[at->second];
      *code_of_row++ = at->second;
    });
  });

  // The blocks' numbers become the list's, in block order; then each
  // block's rows are renumbered.
  std::unordered_map<std::string_view, std::uint32_t> number;
  std::vector<std::vector<std::uint32_t>> renumber(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const BlockCodes& block = local[b];
    renumber[b].reserve(block.texts.size());
    for (std::size_t i = 0; i < block.texts.size(); ++i) {
      const auto [at, added] = number.try_emplace(block.texts[i], static_cast<std::uint32_t>(out.texts.size()));
      if (added) {
        out.texts.push_back(block.texts[i]);
        out.rows.push_back(0);
      }
      out.rows[at->second] += block.rows[i];
      renumber[b].push_back(at->second);
    }
  }
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    const std::vector<std::uint32_t>& to = renumber[b];
    for (std::size_t i = begin; i < end; ++i) out.code_of_row[i] = to[out.code_of_row[i]];
  });

  out.facts.reserve(out.texts.size());
  for (const std::string_view text : out.texts) out.facts.push_back(code_facts(text, code_sets));
  return out;
}

}  // namespace korvane::outcomes
