// The outcome table "kvr_results.parquet": one row per child with a
// diagnosis in one of the study's categories (first date, chapter of the
// first diagnosis, one flag per category), the ICD-10 chapter rule, and the
// fold of classified evidence rows into those rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/artifact_writer.h"
#include "outcomes/code_sets.h"
#include "outcomes/evidence_codes.h"
#include "outcomes/evidence_rows.h"
#include "lpr/lpr_types.h"
#include "registers/calendar.h"
#include "runtime/error.h"

namespace korvane::outcomes {

struct KvrResultRow {
  std::string person_id;
  bool is_kvr = true;
  std::optional<registers::Date> first_kvr_date;
  std::optional<std::string> first_kvr_chapter;
  std::map<std::string, bool> disease_categories;  // every category key
  bool operator==(const KvrResultRow&) const = default;
};

// The ICD-10 chapter label of a raw code (applied to its normalised form);
// nothing when the code normalises to nothing or its letter has no chapter.
std::optional<std::string> icd10_chapter(std::string_view raw_code);
// The same for a code already normalised (normalize_code's output).
std::optional<std::string> icd10_chapter_of_normalised(std::string_view code);

// What the fold of the evidence rows counted.
struct KvrFoldCounts {
  std::uint64_t blank_code_rows = 0;
  std::uint64_t unmapped_code_rows = 0;
  std::uint64_t relevant_rows_without_date = 0;
  // Relevant rows whose person id is blank: they reach no outcome row.
  std::uint64_t blank_person_rows = 0;
};

struct KvrFoldResult {
  std::vector<KvrResultRow> rows;  // by person id, ascending bytes
  KvrFoldCounts counts;
};

// Classifies every evidence row and folds the relevant ones per child. The
// first date is the earliest date of a relevant row; the first chapter is
// that of the relevant row with the smallest (date, normalised code), rows
// without a date ranking after every dated row. So neither depends on the
// order of the evidence.
KvrFoldResult fold_evidence(const EvidenceRows& evidence, code_sets::KvrCodeSets& code_sets);
// The same with the evidence's codes classified beforehand.
KvrFoldResult fold_evidence(const EvidenceRows& evidence, const EvidenceCodes& codes,
                            const code_sets::KvrCodeSets& code_sets);

// "{"key":true,...}" with the keys in ascending order, no white space.
std::string disease_categories_json(const std::map<std::string, bool>& categories);

// Writes the rows (in their given order) in chunks of `chunk_rows` rows.
Status write_kvr_results(const std::filesystem::path& path, const std::vector<KvrResultRow>& rows,
                         std::uint64_t chunk_rows);
// Every batch written, the file not yet closed (close_parquet_chunks).
Result<artifacts::ReportParquetWriter> write_kvr_results_open(const std::filesystem::path& path,
                                                              const std::vector<KvrResultRow>& rows,
                                                              std::uint64_t chunk_rows);

}  // namespace korvane::outcomes
