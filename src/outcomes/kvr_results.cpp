/*
 * Turns classified diagnosis evidence into one record per child and writes the records as a
 * Parquet table. The fold picks out relevant rows in parallel blocks, merges them on one thread
 * into a small state per child, then sorts the children and copies each state into a result row.
 * Picked rows and states hold views and pointers into the evidence and the classified codes, so
 * both must stay unchanged until the fold returns; the result rows own their text. The chapter
 * lookup depends only on a code's letter and the digits right after it.
 */
#include "outcomes/kvr_results.h"

#include <algorithm>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>

#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"
#include "outcomes/parquet_output.h"
#include "runtime/text.h"

namespace korvane::outcomes {

namespace {

// A child's fold. The first row is the earliest dated one (on a tie the
// smallest code), else the undated one with the smallest code. Its chapter is
// the child's first chapter; when it has none, the chapter is filled from the
// rows that come after it on the same date and then from the undated rows,
// each in code order, so the first chapter found there counts.
struct KvrPersonState {
  // Stays empty while only undated rows have been seen, even though first is already set.
  std::optional<registers::Date> first_date;
  const CodeFacts* first = nullptr;            // the first row's code
  const CodeFacts* dated_chapter = nullptr;    // smallest code with a chapter on first_date
  const CodeFacts* undated_chapter = nullptr;  // smallest code with a chapter among undated rows
  // Bit i stands for the category at index i of category_keys(). The fold sets bits and never
  // clears them.
  std::uint64_t mask = 0;

  // The reference points into the classified codes or at the static empty value, so it must not
  // outlive those codes.
  const std::optional<std::string>& chapter() const {
    static const std::optional<std::string> none;
    if (dated_chapter) return dated_chapter->chapter;
    if (undated_chapter) return undated_chapter->chapter;
    return none;
  }
};

// True when the row (date, code) ranks before the state's current first row.
bool ranks_first(const KvrPersonState& state, const std::optional<registers::Date>& date,
                 const std::string& code) {
  if (!state.first) return true;
  // A dated row outranks an undated first row whatever the codes are; between dated rows the code
  // decides only on equal dates. Against a first row (1 May, J45), the row (1 May, J20) wins and
  // (2 May, A01) loses.
  if (date) {
    if (!state.first_date || *date < *state.first_date) return true;
    return *date == *state.first_date && code < state.first->normalised;
  }
  // An undated row can displace only another undated one.
  return !state.first_date && code < state.first->normalised;
}

}  // namespace

std::optional<std::string> icd10_chapter(std::string_view raw_code) {
  const auto code = code_sets::normalize_code(raw_code);
  if (!code) return std::nullopt;
  return icd10_chapter_of_normalised(*code);
}

std::optional<std::string> icd10_chapter_of_normalised(std::string_view code) {
  if (code.empty()) return std::nullopt;
  const char letter = code[0];
  // Holds up to two digits directly after the letter: "D50" gives 5, then 5 * 10 + 0 = 50, and
  // "D5" gives 5. It stays empty when the second character is no digit, which matters only for D
  // and H, the letters split between chapters.
  std::optional<int> number;
  if (code.size() >= 2 && code[1] >= '0' && code[1] <= '9') {
    number = code[1] - '0';
    if (code.size() >= 3 && code[2] >= '0' && code[2] <= '9') number = *number * 10 + (code[2] - '0');
  }
  switch (letter) {
    case 'A':
    case 'B': return "I Infectious and parasitic diseases";
    case 'C': return "II Neoplasms";
    case 'D':
      if (!number) return std::nullopt;
      return *number < 50 ? "II Neoplasms" : "III Blood and immune disorders";
    case 'E': return "IV Endocrine, nutritional and metabolic diseases";
    case 'F': return "V Mental and behavioural disorders";
    case 'G': return "VI Diseases of the nervous system";
    case 'H':
      // Without a number the side of the split is unknown, so no chapter is given. H59 falls in
      // VII, H60 and H95 in VIII, H96 in none.
      if (!number || *number >= 96) return std::nullopt;
      return *number < 60 ? "VII Diseases of the eye and adnexa" : "VIII Diseases of the ear and mastoid process";
    case 'I': return "IX Diseases of the circulatory system";
    case 'J': return "X Diseases of the respiratory system";
    case 'K': return "XI Diseases of the digestive system";
    case 'L': return "XII Diseases of the skin and subcutaneous tissue";
    case 'M': return "XIII Diseases of the musculoskeletal system";
    case 'N': return "XIV Diseases of the genitourinary system";
    case 'O': return "XV Pregnancy, childbirth and the puerperium";
    case 'P': return "XVI Certain conditions originating in the perinatal period";
    case 'Q': return "XVII Congenital malformations, deformations and chromosomal abnormalities";
    case 'R': return "XVIII Symptoms, signs and abnormal findings";
    case 'S':
    case 'T': return "XIX Injury, poisoning and external causes";
    case 'U': return "XXII Codes for special purposes";
    case 'V':
    case 'W':
    case 'X':
    case 'Y': return "XX External causes of morbidity and mortality";
    case 'Z': return "XXI Factors influencing health status and contact with health services";
    default: return std::nullopt;
  }
}

KvrFoldResult fold_evidence(const EvidenceRows& evidence, code_sets::KvrCodeSets& code_sets) {
  // The temporary codes live until the inner call has returned, and the result holds copies, so
  // nothing dangles.
  return fold_evidence(evidence, classify_evidence_codes(evidence, code_sets), code_sets);
}

KvrFoldResult fold_evidence(const EvidenceRows& evidence, const EvidenceCodes& codes,
                            const code_sets::KvrCodeSets& code_sets) {
  KvrFoldResult result;
  // Facts are kept per distinct code text, so each text adds its whole row count at once. A blank
  // code is tested first and so never counts as unmapped.
  for (std::size_t c = 0; c < codes.texts.size(); ++c) {
    const CodeFacts& facts = codes.facts[c];
    if (facts.blank) {
      result.counts.blank_code_rows += codes.rows[c];
    } else if (!facts.relevant) {
      result.counts.unmapped_code_rows += codes.rows[c];
    }
  }

  // The relevant rows are picked out in blocks on the pool, then folded per
  // child. The fold does not depend on the order of the rows.
  struct RelevantRow {
    std::string_view person_id;
    std::optional<registers::Date> date;
    const CodeFacts* facts;
  };
  struct Block {
    std::vector<RelevantRow> rows;
    std::uint64_t without_date = 0;
    std::uint64_t blank_person = 0;
  };
  constexpr std::size_t kBlock = 1 << 16;
  const std::size_t n = evidence.size();
  // Rounds up so that a partial last block is kept: 65537 rows give 2 blocks, 0 rows give none.
  std::vector<Block> blocks((n + kBlock - 1) / kBlock);
  // Each task writes only to its own block, so the blocks need no lock.
  tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
    Block& block = blocks[b];
    std::size_t i = b * kBlock;
    evidence.for_each(i, std::min(n, i + kBlock), [&](const EvidenceView& row) {
      // i must advance for every visited row, before the early returns below; otherwise later rows
      // would be paired with the wrong code.
      const CodeFacts& facts = codes.facts[codes.code_of_row[i++]];
      if (!facts.relevant) return;
      // Counted before the person check, so a relevant row lacking both date and person id appears
      // in both counts.
      if (!row.diagnosis_date) ++block.without_date;
      if (is_blank(row.person_id)) {
        ++block.blank_person;
        return;
      }
      block.rows.push_back(RelevantRow{row.person_id, row.diagnosis_date, &facts});
    });
  });

  std::unordered_map<std::string_view, KvrPersonState> states;
  for (const Block& block : blocks) {
    result.counts.relevant_rows_without_date += block.without_date;
    result.counts.blank_person_rows += block.blank_person;
    for (const RelevantRow& row : block.rows) {
      KvrPersonState& state = states[row.person_id];
      const std::string& code = row.facts->normalised;
      // The first row is updated before the chapters, because the same-date test below compares
      // with first_date as this row leaves it.
      if (ranks_first(state, row.date, code)) {
        if (row.date) {
          // An earlier date starts the same-date chapters afresh.
          if (state.first_date != row.date) state.dated_chapter = nullptr;
          state.first_date = row.date;
        }
        state.first = row.facts;
      }
      // A dated row offers a chapter only if it lies on the current first date; rows on later
      // dates are passed over. If the first row's own code has a chapter, that one wins, as no
      // code on that date is smaller.
      if (row.facts->chapter) {
        if (!row.date) {
          if (!state.undated_chapter || code < state.undated_chapter->normalised) state.undated_chapter = row.facts;
        } else if (state.first_date == row.date &&
                   (!state.dated_chapter || code < state.dated_chapter->normalised)) {
          state.dated_chapter = row.facts;
        }
      }
      // Every relevant row with a person id adds its categories, whatever its date, so the flags
      // cover more than the first diagnosis.
      state.mask |= row.facts->mask;
    }
  }

  std::vector<std::pair<std::string_view, const KvrPersonState*>> people;
  people.reserve(states.size());
  for (const auto& [person, state] : states) people.emplace_back(person, &state);
  // The map's iteration order is unspecified; sorting by the distinct ids makes the output order
  // repeatable.
  std::sort(people.begin(), people.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const auto& keys = code_sets.category_keys();
  result.rows.reserve(people.size());
  for (const auto& [person, state] : people) {
    KvrResultRow out;
    out.person_id = std::string(person);
    out.is_kvr = true;
    out.first_kvr_date = state->first_date;
    out.first_kvr_chapter = state->chapter();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Each key gets an entry, true or false. The bound on i comes first because shifting a
      // 64-bit mask by 64 or more is undefined; keys from index 64 on read as false. The end hint
      // only saves time when keys arrive in ascending order, as the map sorts them anyway.
      out.disease_categories.emplace_hint(out.disease_categories.end(), keys[i],
                                          i < 64 && ((state->mask >> i) & 1U) != 0);
    }
    result.rows.push_back(std::move(out));
  }
  return result;
}

std::string disease_categories_json(const std::map<std::string, bool>& categories) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, flag] : categories) {
    // The comma goes before each entry but the first, so an empty map gives "{}".
    if (!first) out.push_back(',');
    first = false;
    out += json_quote(key);
    out += flag ? ":true" : ":false";
  }
  out.push_back('}');
  return out;
}

Status write_kvr_results(const std::filesystem::path& path, const std::vector<KvrResultRow>& rows,
                         std::uint64_t chunk_rows) {
  // A failed open returns here, so only an opened writer reaches the close.
  KORVANE_ASSIGN_OR_RETURN(auto writer, write_kvr_results_open(path, rows, chunk_rows));
  return close_parquet_chunks(writer);
}

Result<artifacts::ReportParquetWriter> write_kvr_results_open(const std::filesystem::path& path,
                                                              const std::vector<KvrResultRow>& rows,
                                                              std::uint64_t chunk_rows) {
  using columnar::DataType;
  // The field order here must match the order of the arrays returned by the batch function below.
  auto schema = columnar::make_schema({
      {"person_id", DataType::utf8(), false, {}},
      {"is_kvr", DataType::boolean(), false, {}},
      {"first_kvr_date", DataType::date32(), true, {}},
      {"first_kvr_chapter", DataType::utf8(), true, {}},
      {"disease_categories_json", DataType::utf8(), true, {}},
  });
  // Builds the columns for the rows from begin up to but excluding end, with fresh builders on
  // each call.
  return write_parquet_chunks_open(path, schema, rows.size(), chunk_rows,
                              [&](std::size_t begin, std::size_t end) -> std::vector<columnar::ArrayPtr> {
                                columnar::StringBuilder person;
                                columnar::BooleanBuilder is_kvr;
                                columnar::Date32Builder date;
                                columnar::StringBuilder chapter;
                                columnar::StringBuilder categories;
                                for (std::size_t i = begin; i < end; ++i) {
                                  const KvrResultRow& row = rows[i];
                                  person.append(row.person_id);
                                  is_kvr.append(row.is_kvr);
                                  // A missing value still appends a null, so that all five columns
                                  // keep the same length and stay aligned by row.
                                  if (row.first_kvr_date) {
                                    date.append(static_cast<std::int32_t>(registers::epoch_days(*row.first_kvr_date)));
                                  } else {
                                    date.append_null();
                                  }
                                  if (row.first_kvr_chapter) {
                                    chapter.append(*row.first_kvr_chapter);
                                  } else {
                                    chapter.append_null();
                                  }
                                  categories.append(disease_categories_json(row.disease_categories));
                                }
                                return {person.finish(), is_kvr.finish(), date.finish(), chapter.finish(),
                                        categories.finish()};
                              });
}

}  // namespace korvane::outcomes
