/*
 * Gives every evidence row the number of its code text and classifies each distinct text once. A
 * first parallel pass numbers the texts within fixed blocks of rows, a sequential pass merges
 * those local numbers in block order, and a second parallel pass rewrites the rows. The
 * classification comes last, over the merged texts alone, so its cost follows the number of
 * distinct texts and not the number of rows.
 */
#include "outcomes/evidence_codes.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>

#include "outcomes/kvr_results.h"
#include "registers/text_index.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

constexpr std::size_t kBlock = 1 << 16;

// Every field from the text alone, so the distinct texts are classified
// side by side.
CodeFacts code_facts(std::string_view code, const code_sets::KvrCodeSets& code_sets) {
  CodeFacts facts;
  const std::string_view trimmed = trim_unicode(code);
  if (trimmed.empty()) {
    facts.blank = true;
    return facts;
  }
  const auto normalised = code_sets::normalize_code(code);
  const auto relevant = [&](const std::optional<std::string>& n) { return n && code_sets.is_relevant_normalised(*n); };
  facts.relevant = relevant(normalised);
  // A text without padding reuses the verdict above. A padded one is normalised again without its
  // padding, so a code that is relevant only once trimmed is neither relevant nor unmapped.
  facts.unmapped = trimmed.size() == code.size() ? !facts.relevant : !relevant(code_sets::normalize_code(trimmed));
  if (!facts.relevant) return facts;
  facts.mask = code_sets.mask_of_normalised(*normalised);
  facts.normalised = *normalised;
  facts.chapter = icd10_chapter_of_normalised(*normalised);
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
    registers::TextIndex number;
    std::uint32_t* code_of_row = out.code_of_row.data() + begin;
    evidence.for_each(begin, end, [&](const EvidenceView& row) {
      // Numbers run from 0 in order of first occurrence, so an added text's number is its position
      // in texts and rows; the two pushes must stay together.
      const auto [id, added] = number.insert(row.diagnosis_code);
      if (added) {
        block.texts.push_back(row.diagnosis_code);
        block.rows.push_back(0);
      }
      ++block.rows[id];
      *code_of_row++ = id;
    });
  });

  // The blocks' numbers become the list's, in block order; then each
  // block's rows are renumbered.
  registers::TextIndex number;
  std::vector<std::vector<std::uint32_t>> renumber(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const BlockCodes& block = local[b];
    renumber[b].reserve(block.texts.size());
    for (std::size_t i = 0; i < block.texts.size(); ++i) {
      const auto [id, added] = number.insert(block.texts[i]);
      if (added) {
        out.texts.push_back(block.texts[i]);
        out.rows.push_back(0);
      }
      out.rows[id] += block.rows[i];
      // With block 0 holding A, B and block 1 holding B, C, the second block's list becomes 1, 2:
      // B keeps its number and C gets the next.
      renumber[b].push_back(id);
    }
  }
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = std::min(n, begin + kBlock);
    const std::vector<std::uint32_t>& to = renumber[b];
    for (std::size_t i = begin; i < end; ++i) out.code_of_row[i] = to[out.code_of_row[i]];
  });

  out.facts.resize(out.texts.size());
  // Each text fills its own slot, sized beforehand, so the workers never resize the list.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.texts.size(), 64), [&](const auto& range) {
    for (std::size_t c = range.begin(); c < range.end(); ++c) out.facts[c] = code_facts(out.texts[c], code_sets);
  });
  return out;
}

}  // namespace korvane::outcomes
