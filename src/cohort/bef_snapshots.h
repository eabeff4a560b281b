// Population-register snapshots: reference dates from file names, the dated
// snapshot list of a run, and each snapshot's summary and check row
// ("bef_snapshots.csv", "bef_snapshot_qc.csv").
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "registers/records.h"
#include "registers/text_index.h"
#include "runtime/error.h"
#include "registers/register_error.h"

namespace korvane::cohort {

inline constexpr std::string_view kBefSnapshotsFile = "bef_snapshots.csv";
inline constexpr std::string_view kBefSnapshotQcFile = "bef_snapshot_qc.csv";

// The study year window of the file selection (bounds inclusive).
struct StudyYearWindow {
  std::optional<std::int32_t> first;
  std::optional<std::int32_t> last;
  bool contains(std::int32_t year) const { return !(first && year < *first) && !(last && year > *last); }
};

// The reference date a snapshot file name carries: "YYYY-MM-DD", none when
// the name carries no date, or an error text for a malformed one.
struct NoDateInName {};
using NameDate = std::variant<std::string, NoDateInName, CohortBuilderError>;
NameDate bef_reference_date_from_filename(const std::filesystem::path& path);

struct BefSnapshot {
  std::filesystem::path path;
  registers::Date reference_date;
};

// A file left out of the snapshot list, with the reason.
struct SkippedSnapshot {
  std::filesystem::path path;
  std::string reason;
};

struct SnapshotList {
  std::vector<BefSnapshot> snapshots;  // by reference date, then file order
  std::vector<SkippedSnapshot> skipped;
};
std::expected<SnapshotList, CohortBuilderError> resolve_bef_snapshots(const std::vector<std::filesystem::path>& files,
                                                                      const StudyYearWindow& window);

// Which numbers of a TextIndex have been seen; marked from several threads.
class SeenNumbers {
 public:
  explicit SeenNumbers(std::size_t numbers) : words_((numbers + 63) / 64) {}
  // True for the first mark of `number`.
  bool mark(std::uint32_t number) {
    std::atomic<std::uint64_t>& word = words_[number / 64];
    const std::uint64_t bit = std::uint64_t{1} << (number % 64);
    if (word.load(std::memory_order_relaxed) & bit) return false;
    return (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
  }

 private:
  std::vector<std::atomic<std::uint64_t>> words_;
};

// The check counters of one snapshot (saturating). The records of a snapshot
// may be observed piece by piece on several threads, each piece by its own
// counters (piece()), merged afterwards: the result does not depend on how
// the records were cut or in which order the pieces are merged.
struct BefSnapshotQcCounters {
  std::unordered_set<std::string> person_ids;
  // When set, an identifier this table holds is counted by its number in it
  // instead of going into person_ids (which then holds only the others): no
  // text is kept per record. Such counters give the distinct count, but not
  // the identifiers a next snapshot is compared with.
  const registers::TextIndex* numbered = nullptr;
  // The numbers seen, shared by a snapshot's counters and those of its pieces.
  std::shared_ptr<SeenNumbers> seen_numbers;
  std::uint64_t distinct_numbered = 0;
  std::uint64_t missing_pnr = 0;
  std::uint64_t pnr_has_whitespace = 0;
  std::uint64_t missing_birth_date = 0;
  std::uint64_t missing_age = 0;
  std::uint64_t missing_sex = 0;
  std::uint64_t sex_code_1 = 0;
  std::uint64_t sex_code_2 = 0;
  std::uint64_t sex_other = 0;
  std::optional<std::int32_t> age_min, age_max;
  std::int64_t age_sum = 0, age_count = 0;
  std::optional<std::int32_t> household_size_min, household_size_max;
  std::int64_t household_size_sum = 0, household_size_count = 0;
  std::uint64_t missing_family_id = 0;
  std::uint64_t missing_mother_id = 0;
  std::uint64_t missing_father_id = 0;

  // `number`, when given, is the record's identifier's number in `numbered`
  // (TextIndex::kAbsent: not in it), found already by the caller.
  void observe(const registers::BefRecord& record, std::optional<std::uint32_t> number = std::nullopt);
  // Empty counters for a piece of the same snapshot (sharing the numbers seen).
  BefSnapshotQcCounters piece();
  // Adds the counts of a piece observed with counters from piece().
  void merge(BefSnapshotQcCounters&& other);
  std::uint64_t distinct_ids() const { return distinct_numbered + person_ids.size(); }
};

struct BefSnapshotSummary {
  std::string filename;
  std::string reference_date;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
};

struct BefSnapshotQc {
  std::string filename;
  std::string reference_date;
  std::uint64_t records = 0;
  std::uint64_t missing_pnr = 0;
  std::uint64_t duplicate_pnr = 0;
  std::uint64_t pnr_has_whitespace = 0;
  std::uint64_t missing_birth_date = 0;
  std::uint64_t missing_sex = 0;
  std::uint64_t sex_code_1 = 0;
  std::uint64_t sex_code_2 = 0;
  std::uint64_t sex_other = 0;
  std::optional<std::int32_t> age_min, age_max;
  std::optional<double> age_mean;
  std::uint64_t missing_age = 0;
  std::optional<std::int32_t> household_size_min, household_size_max;
  std::optional<double> household_size_mean;
  std::uint64_t missing_family_id = 0;
  std::uint64_t missing_mother_id = 0;
  std::uint64_t missing_father_id = 0;
  std::optional<std::uint64_t> overlap_prev_n;
  std::optional<double> overlap_prev_pct_of_prev;
  std::optional<double> overlap_prev_pct_of_current;
};

struct SnapshotReport {
  BefSnapshotSummary summary;
  BefSnapshotQc qc;
};
// The counters' identifier set stays with the caller.
SnapshotReport summarize_bef_snapshot(const std::filesystem::path& path, registers::Date reference_date,
                                      std::uint64_t records, const BefSnapshotQcCounters& counters,
                                      const std::unordered_set<std::string>* previous_ids);

// "512 B", "1.5 KB", ... "TB".
std::string bytes_human(std::uint64_t bytes);

// Both files: header with the first row (an empty list gives an empty
// file), written under a temporary name and renamed into place.
Status write_bef_snapshot_summaries(const std::vector<BefSnapshotSummary>& rows, const std::filesystem::path& path);
Status write_bef_snapshot_qc(const std::vector<BefSnapshotQc>& rows, const std::filesystem::path& path);

}  // namespace korvane::cohort
