/*
 * Turns register file names into a date-ordered snapshot list, gathers check counts over the
 * records of a snapshot, and writes the resulting report rows as CSV. resolve_bef_snapshots() asks
 * bef_reference_date_from_filename() about the files in turn and keeps, skips or fails on the
 * answer. The counters are filled by observe(), possibly in several pieces that share one set of
 * seen numbers, and those pieces must be merged before summarize_bef_snapshot() reads them. Both
 * report writers pass through write_csv(), which matches header and values by position alone.
 */
#include "cohort/bef_snapshots.h"

#include <fmt/format.h>

#include <algorithm>

#include "columnar/csv.h"
#include "config/pipeline_config.h"
#include "registers/text.h"
#include "runtime/number_format.h"
#include "runtime/saturating.h"

namespace korvane::cohort {
namespace {

using registers::Date;

// A plain comparison works for any char, while std::isdigit is undefined for the negative values
// that UTF-8 bytes can have.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Folds one value into a running minimum, maximum, sum and count. Unset bounds take the first
// value, so a minimum above zero is not lost to a zero start.
template <class T>
void min_max_sum(std::int32_t v, std::optional<std::int32_t>& lo, std::optional<std::int32_t>& hi, T& sum, T& count) {
  if (!lo || v < *lo) lo = v;
  if (!hi || v > *hi) hi = v;
  const std::int64_t s = static_cast<std::int64_t>(sum);
  // The room left is tested before adding, because signed overflow is undefined. With s =
  // INT64_MAX - 3 and v = 5 the room is 3, so the sum stops at INT64_MAX; negative values stop at
  // INT64_MIN in the same way.
  if (v > 0 && s > INT64_MAX - v) sum = INT64_MAX;
  else if (v < 0 && s < INT64_MIN - v) sum = INT64_MIN;
  else sum = s + v;
  if (count < INT64_MAX) ++count;
}

// Text of nothing but whitespace counts as missing, just like an unset value.
bool blank(const std::optional<std::string>& v) { return !v || registers::trim_ws(*v).empty(); }

// Without values there is no mean, which opt() later writes as an empty cell. A sum of 71 over 2
// values gives 35.5.
std::optional<double> mean(std::int64_t sum, std::int64_t count) {
  if (count == 0) return std::nullopt;
  constexpr std::int64_t kLimit = 4294967295;
  const double n = static_cast<double>(std::clamp<std::int64_t>(sum, -kLimit, kLimit));
  const double d = static_cast<double>(std::min<std::int64_t>(count, kLimit));
  return n / d;
}

// A path without a file name, or with a name that is not valid UTF-8, is reported as "unknown",
// which keeps broken bytes out of the CSV text.
std::string file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !config::is_valid_utf8(name)) return "unknown";
  return name;
}

// An unset value becomes an empty cell, so that a reader can tell it from a measured 0.
std::string opt(const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string(); }
std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }
std::string opt(const std::optional<double>& v) { return v ? format_shortest_with_fraction(*v) : std::string(); }

// Writes the rows in list order, turning them into cells through `fields`, which must return its
// values in the order of `header`. `row_type` serves the error messages alone. The first failure
// ends the writing and is returned.
template <class Row, class Header, class Fields>
Status write_csv(const std::vector<Row>& rows, const std::filesystem::path& path, std::string_view row_type,
                 const Header& header, Fields&& fields) {
  // A bare file name has no parent path and so no directory to create. The error_code overload
  // turns a failure into a Status instead of an exception.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(fmt::format("failed to create directory {}: {}", path.parent_path().string(), ec.message()));
  }
  auto writer = columnar::CsvWriter::open(path);
  if (!writer) return fail(writer.error().context(fmt::format("failed to create {}", path.string())));
  bool first = true;
  for (const Row& row : rows) {
    if (first) {
      auto h = writer->write_record(std::span<const std::string_view>(header.data(), header.size()));
      if (!h) return fail(fmt::format("CSV write error for row type `{}`: {}", row_type, h.error().to_string()));
      first = false;
    }
    const std::vector<std::string> values = fields(row);
    auto w = writer->write_record(std::span<const std::string>(values));
    if (!w) return fail(fmt::format("CSV write error for row type `{}`: {}", row_type, w.error().to_string()));
  }
  // Closing can fail as well, so success is reported only after it.
  auto closed = writer->close();
  if (!closed) return fail(closed.error().context(fmt::format("failed to write {}", path.string())));
  return {};
}

}  // namespace

// Takes the digits of the trimmed stem wherever they stand and lets their number decide the
// format, so separators do not matter: "bef2015-03" gives 201503 and thus "2015-03-01", and
// "BEF2015" gives "2015-01-01".
NameDate bef_reference_date_from_filename(const std::filesystem::path& path) {
  const std::string stem_raw = path.stem().string();
  if (stem_raw.empty() || !config::is_valid_utf8(stem_raw)) return NoDateInName{};
  const std::string stem(registers::trim_ws(stem_raw));
  std::string_view rest = stem;
  bool prefix = false;
  // The prefix holds no digits, so removing it does not change the date. What counts is the flag,
  // which makes an unexpected number of digits an error further down.
  if (stem.size() >= 3 && (stem[0] == 'b' || stem[0] == 'B') && (stem[1] == 'e' || stem[1] == 'E') &&
      (stem[2] == 'f' || stem[2] == 'F')) {
    rest.remove_prefix(3);
    prefix = true;
  }
  std::string digits;
  for (char c : rest) {
    if (ascii_digit(c)) digits += c;
  }
  // Called with at most four characters, all of them digits, so std::stoi neither throws nor
  // overflows here.
  const auto number = [&](std::size_t at, std::size_t n) { return std::stoi(digits.substr(at, n)); };
  switch (digits.size()) {
    case 0: return NoDateInName{};
    case 4: return digits + "-01-01";
    case 6: {
      const int year = number(0, 4), month = number(4, 2);
      // Day 1 is a stand-by that lets make_date() check the month: 201513 ends as an error, not as
      // the text "2015-13-01".
      if (!registers::make_date(year, static_cast<unsigned>(month), 1)) {
        return CohortBuilderError::invalid_bef_reference_date(fmt::format("invalid BEF year-month in filename {}", stem));
      }
      return fmt::format("{:04}-{:02}-01", year, month);
    }
    case 8: {
      const auto d = registers::make_date(number(0, 4), static_cast<unsigned>(number(4, 2)),
                                          static_cast<unsigned>(number(6, 2)));
      if (!d) return CohortBuilderError::invalid_bef_reference_date(fmt::format("invalid BEF date in filename {}", stem));
      return d->to_string();
    }
    default:
      // With an unexpected number of digits, a name that has other characters and no prefix is
      // taken as undated: "notes12" is skipped by the caller. "bef12" and the bare "12345" look
      // like dates gone wrong and give an error.
      if (!prefix && std::any_of(stem.begin(), stem.end(), [](char c) { return !ascii_digit(c); })) {
        return NoDateInName{};
      }
      return CohortBuilderError::invalid_bef_reference_date(fmt::format(
          "invalid BEF filename {} (expected befYYYY, befYYYYMM, befYYYYMMDD, YYYY, YYYYMM, or YYYYMMDD)", stem));
  }
}

// A malformed date in one name fails the whole list, while an undated file or one outside the
// window is set aside with its reason. A successful result holds at least one snapshot.
std::expected<SnapshotList, CohortBuilderError> resolve_bef_snapshots(const std::vector<std::filesystem::path>& files,
                                                                      const StudyYearWindow& window) {
  SnapshotList out;
  for (const auto& file : files) {
    auto named = bef_reference_date_from_filename(file);
    if (auto* e = std::get_if<CohortBuilderError>(&named)) return std::unexpected(*e);
    if (std::holds_alternative<NoDateInName>(named)) {
      out.skipped.push_back({file, "its name carries no reference date"});
      continue;
    }
    const std::string& text = std::get<std::string>(named);
    // The text is parsed again because a four-digit name comes back as year plus "-01-01" without
    // a check of its own.
    const auto date = parse_iso_date(text);
    if (!date) return std::unexpected(CohortBuilderError::invalid_bef_reference_date(text));
    if (!window.contains(date->year)) {
      out.skipped.push_back({file, fmt::format("its reference date {} lies outside the study years", text)});
      continue;
    }
    out.snapshots.push_back({file, *date});
  }
  if (out.snapshots.empty()) {
    return std::unexpected(CohortBuilderError::invalid_bef_reference_date(
        "no parseable BEF reference dates found in source filenames; expected befYYYY, befYYYYMM, YYYY, YYYYMM, or "
        "YYYYMMDD"));
  }
  // Different names can mean the same day, such as bef2015 and bef201501. The stable sort leaves
  // those in file order, so the result is repeatable.
  std::stable_sort(out.snapshots.begin(), out.snapshots.end(),
                   [](const BefSnapshot& a, const BefSnapshot& b) { return a.reference_date < b.reference_date; });
  return out;
}

// The trimmed text decides only whether the identifier is missing or padded. An identifier that
// goes into person_ids is stored as read, so "A" and " A" are two entries there.
void BefSnapshotQcCounters::observe(const registers::BefRecord& r, std::optional<std::uint32_t> known_number) {
  const std::string_view trimmed = registers::trim_ws(r.person_id);
  if (trimmed.empty()) {
    increment_saturating(missing_pnr);
  } else {
    if (trimmed.size() != r.person_id.size()) increment_saturating(pnr_has_whitespace);
    std::uint32_t number = registers::TextIndex::kAbsent;
    // A number from the caller saves the lookup and must come from this same table. Without a
    // table it is ignored and the text itself is kept.
    if (numbered) number = known_number ? *known_number : numbered->find(r.person_id);
    if (number != registers::TextIndex::kAbsent) {
      // Counters that did not come from piece() may have no set yet. mark() is true for the first
      // sighting across all counters sharing the set, so a repeated number adds nothing.
      if (!seen_numbers) seen_numbers = std::make_shared<SeenNumbers>(numbered->size());
      if (seen_numbers->mark(number)) ++distinct_numbered;
    } else {
      person_ids.insert(r.person_id);
    }
  }
  if (!r.birth_date) increment_saturating(missing_birth_date);
  // A record lands in exactly one of the four sex counts, so short of saturation they add up to
  // the records observed.
  if (!r.sex) increment_saturating(missing_sex);
  else if (*r.sex == 1) increment_saturating(sex_code_1);
  else if (*r.sex == 2) increment_saturating(sex_code_2);
  else increment_saturating(sex_other);
  if (r.age) min_max_sum(*r.age, age_min, age_max, age_sum, age_count);
  else increment_saturating(missing_age);
  // Unlike age, an absent household size has no counter of its own.
  if (r.household_size) {
    min_max_sum(*r.household_size, household_size_min, household_size_max, household_size_sum, household_size_count);
  }
  if (blank(r.family_id)) increment_saturating(missing_family_id);
  if (blank(r.mother_id)) increment_saturating(missing_mother_id);
  if (blank(r.father_id)) increment_saturating(missing_father_id);
}

// The set must exist before its pointer is copied; otherwise the pieces would make separate sets.
// With number 7 in two pieces, the shared set yields 1 + 0 = 1 distinct, while separate sets would
// yield 2. The pointer is assigned here without a lock, so pieces of one parent should be made on
// one thread.
BefSnapshotQcCounters BefSnapshotQcCounters::piece() {
  if (numbered && !seen_numbers) seen_numbers = std::make_shared<SeenNumbers>(numbered->size());
  BefSnapshotQcCounters out;
  out.numbered = numbered;
  out.seen_numbers = seen_numbers;
  return out;
}

// The identifier sets are united, so a person found in two pieces counts once; the first non-empty
// set is simply taken over. distinct_numbered can be added up because the pieces marked one shared
// set. `o` is not to be used for counting afterwards.
void BefSnapshotQcCounters::merge(BefSnapshotQcCounters&& o) {
  if (person_ids.empty()) {
    person_ids = std::move(o.person_ids);
  } else {
    for (auto& id : o.person_ids) person_ids.insert(id);
  }
  distinct_numbered = add_saturating(distinct_numbered, o.distinct_numbered);
  missing_pnr = add_saturating(missing_pnr, o.missing_pnr);
  pnr_has_whitespace = add_saturating(pnr_has_whitespace, o.pnr_has_whitespace);
  missing_birth_date = add_saturating(missing_birth_date, o.missing_birth_date);
  missing_age = add_saturating(missing_age, o.missing_age);
  missing_sex = add_saturating(missing_sex, o.missing_sex);
  sex_code_1 = add_saturating(sex_code_1, o.sex_code_1);
  sex_code_2 = add_saturating(sex_code_2, o.sex_code_2);
  sex_other = add_saturating(sex_other, o.sex_other);
  // An unset bound in the piece means it saw no such value, and leaves the bound here as it is.
  const auto lower = [](std::optional<std::int32_t>& a, std::optional<std::int32_t> b) {
    if (b && (!a || *b < *a)) a = b;
  };
  const auto upper = [](std::optional<std::int32_t>& a, std::optional<std::int32_t> b) {
    if (b && (!a || *b > *a)) a = b;
  };
  lower(age_min, o.age_min);
  upper(age_max, o.age_max);
  age_sum = add_saturating(age_sum, o.age_sum);
  age_count = add_saturating(age_count, o.age_count);
  lower(household_size_min, o.household_size_min);
  upper(household_size_max, o.household_size_max);
  household_size_sum = add_saturating(household_size_sum, o.household_size_sum);
  household_size_count = add_saturating(household_size_count, o.household_size_count);
  missing_family_id = add_saturating(missing_family_id, o.missing_family_id);
  missing_mother_id = add_saturating(missing_mother_id, o.missing_mother_id);
  missing_father_id = add_saturating(missing_father_id, o.missing_father_id);
}

SnapshotReport summarize_bef_snapshot(const std::filesystem::path& path, Date reference_date, std::uint64_t records,
                                      const BefSnapshotQcCounters& c,
                                      const std::unordered_set<std::string>* previous_ids) {
  SnapshotReport out;
  std::error_code ec;
  // If the size cannot be read, the report goes on with 0 bytes instead of failing.
  const auto size = std::filesystem::file_size(path, ec);
  out.summary = {file_name_text(path), reference_date.to_string(), records, ec ? 0 : static_cast<std::uint64_t>(size)};
  BefSnapshotQc& q = out.qc;
  q.filename = out.summary.filename;
  q.reference_date = out.summary.reference_date;
  q.records = records;
  q.missing_pnr = c.missing_pnr;
  const std::uint64_t distinct = c.distinct_ids();
  // Repeats are the named records beyond the distinct identifiers: 10 records with 1 missing and 7
  // distinct give 9 - 7 = 2. The comparisons keep the unsigned subtractions from wrapping round.
  const std::uint64_t named = records > c.missing_pnr ? records - c.missing_pnr : 0;
  q.duplicate_pnr = named > distinct ? named - distinct : 0;
  q.pnr_has_whitespace = c.pnr_has_whitespace;
  q.missing_birth_date = c.missing_birth_date;
  q.missing_sex = c.missing_sex;
  q.sex_code_1 = c.sex_code_1;
  q.sex_code_2 = c.sex_code_2;
  q.sex_other = c.sex_other;
  q.age_min = c.age_min;
  q.age_max = c.age_max;
  q.age_mean = mean(c.age_sum, c.age_count);
  q.missing_age = c.missing_age;
  q.household_size_min = c.household_size_min;
  q.household_size_max = c.household_size_max;
  q.household_size_mean = mean(c.household_size_sum, c.household_size_count);
  q.missing_family_id = c.missing_family_id;
  q.missing_mother_id = c.missing_mother_id;
  q.missing_father_id = c.missing_father_id;
  // Without a previous snapshot the three overlap fields stay unset and become empty cells. The
  // loop walks person_ids alone, so identifiers counted by number do not enter the overlap.
  if (previous_ids) {
    std::uint64_t n = 0;
    for (const auto& id : c.person_ids) n += previous_ids->contains(id) ? 1 : 0;
    q.overlap_prev_n = n;
    constexpr std::uint64_t kLimit = 4294967295;
    const double shared = static_cast<double>(std::min(n, kLimit));
    // Both shares are fractions, not percentages: 3 shared of 4 previous and 6 current give 0.75
    // and 0.5. A share with an empty base stays unset, which avoids dividing by zero.
    if (!previous_ids->empty()) {
      q.overlap_prev_pct_of_prev = shared / static_cast<double>(std::min<std::uint64_t>(previous_ids->size(), kLimit));
    }
    if (distinct != 0) q.overlap_prev_pct_of_current = shared / static_cast<double>(std::min(distinct, kLimit));
  }
  return out;
}

std::string bytes_human(std::uint64_t bytes) { return format_bytes_human(bytes); }

Status write_bef_snapshot_summaries(const std::vector<BefSnapshotSummary>& rows, const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 5> header = {"filename", "reference_date", "records", "bytes",
                                                             "bytes_human"};
  return write_csv(rows, path, "study_report_io::csv::BefSnapshotSummaryCsvRow", header,
                   [](const BefSnapshotSummary& r) {
                     return std::vector<std::string>{r.filename, r.reference_date, std::to_string(r.records),
                                                     std::to_string(r.bytes), bytes_human(r.bytes)};
                   });
}

Status write_bef_snapshot_qc(const std::vector<BefSnapshotQc>& rows, const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 24> header = {
      "filename",          "reference_date",     "records",           "missing_pnr",
      "duplicate_pnr",     "pnr_has_whitespace", "missing_birth_date", "missing_sex",
      "sex_code_1",        "sex_code_2",         "sex_other",          "age_min",
      "age_max",           "age_mean",           "missing_age",        "household_size_min",
      "household_size_max", "household_size_mean", "missing_family_id", "missing_mother_id",
      "missing_father_id", "overlap_prev_n",     "overlap_prev_pct_of_prev", "overlap_prev_pct_of_current"};
  return write_csv(rows, path, "cohort_builder_domain::report_rows::BefSnapshotQc", header, [](const BefSnapshotQc& r) {
    auto u = [](std::uint64_t v) { return std::to_string(v); };
    // The values follow the 24 header names one for one, so a new column needs its entry at the
    // same place in both lists. Counts are written even when 0; optional values may give an empty
    // cell.
    return std::vector<std::string>{r.filename,
                                    r.reference_date,
                                    u(r.records),
                                    u(r.missing_pnr),
                                    u(r.duplicate_pnr),
                                    u(r.pnr_has_whitespace),
                                    u(r.missing_birth_date),
                                    u(r.missing_sex),
                                    u(r.sex_code_1),
                                    u(r.sex_code_2),
                                    u(r.sex_other),
                                    opt(r.age_min),
                                    opt(r.age_max),
                                    opt(r.age_mean),
                                    u(r.missing_age),
                                    opt(r.household_size_min),
                                    opt(r.household_size_max),
                                    opt(r.household_size_mean),
                                    u(r.missing_family_id),
                                    u(r.missing_mother_id),
                                    u(r.missing_father_id),
                                    opt(r.overlap_prev_n),
                                    opt(r.overlap_prev_pct_of_prev),
                                    opt(r.overlap_prev_pct_of_current)};
  });
}

}  // namespace korvane::cohort
