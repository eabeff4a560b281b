// The cohort base lookups: the cohort's person set, each person's birth date
// and the children censoring follows, read from the cohort base's own columns
// in one pass.
#include <string_view>
#include <unordered_map>

#include <tbb/task_group.h>

#include "cohort/cohort_base.h"
#include "cohort/cohort_step.h"
#include "registers/text.h"

namespace korvane::cohort {

namespace {

// The rows of the cohort base as read: identifier bytes end to end, and the
// dates of each row.
struct PersonRows {
  std::string bytes;
  std::vector<std::size_t> ends;
  std::vector<std::optional<registers::Date>> births;
  std::vector<std::optional<registers::Date>> references;

  std::string_view id(std::size_t row) const {
    const std::size_t begin = row == 0 ? 0 : ends[row - 1];
    return std::string_view(bytes).substr(begin, ends[row] - begin);
  }
  std::size_t size() const { return ends.size(); }
};

bool blank(std::string_view id) { return registers::trim_ws(id).empty(); }

registers::PersonSet person_set(const PersonRows& rows) {
  registers::PersonSet ids;
  ids.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string_view id = rows.id(r);
    if (!blank(id) && !ids.contains(id)) ids.emplace(id);
  }
  return ids;
}

// Per identifier with a birth date, in order of first appearance, the birth
// date of its row with the latest reference date; of rows with the same
// reference date the later one in the file.
std::vector<CohortChild> children_of(const PersonRows& rows) {
  struct Latest {
    std::size_t child;
    std::optional<registers::Date> reference;
  };
  std::unordered_map<std::string_view, Latest> position;
  position.reserve(rows.size());
  std::vector<CohortChild> children;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& birth = rows.births[r];
    if (!birth) continue;
    const std::string_view id = rows.id(r);
    const auto& reference = rows.references[r];
    const auto [it, added] = position.try_emplace(id, Latest{children.size(), reference});
    if (added) {
      children.push_back(CohortChild{std::string(id), *birth});
      continue;
    }
    Latest& latest = it->second;
    if (latest.reference && reference && *reference < *latest.reference) continue;
    latest.reference = reference;
    children[latest.child].birth_date = *birth;
  }
  return children;
}

registers::BirthDateMap birth_dates_of(const std::vector<CohortChild>& children) {
  registers::BirthDateMap births;
  births.reserve(children.size());
  for (const auto& child : children) {
    if (!blank(child.person_id)) births.emplace(child.person_id, child.birth_date);
  }
  return births;
}

}  // namespace

Result<std::optional<CohortPersons>> read_cohort_persons(const std::filesystem::path& output_dir) {
  PersonRows rows;
  KORVANE_ASSIGN_OR_RETURN(const bool found,
                           cohort_base_io::for_each_cohort_person(output_dir, true, [&](const cohort_base_io::CohortPersonRow& row) {
                             rows.bytes.append(row.person_id);
                             rows.ends.push_back(rows.bytes.size());
                             rows.births.push_back(row.birth_date);
                             rows.references.push_back(row.reference_date);
                           }));
  if (!found) return std::optional<CohortPersons>();
  // The person set and the children need nothing of each other.
  CohortPersons persons;
  tbb::task_group group;
  group.run([&] { persons.ids = person_set(rows); });
  persons.children = children_of(rows);
  persons.birth_dates = birth_dates_of(persons.children);
  group.wait();
  return std::optional<CohortPersons>(std::move(persons));
}

Result<std::optional<registers::PersonSet>> read_cohort_person_ids(const std::filesystem::path& output_dir) {
  KORVANE_ASSIGN_OR_RETURN(auto persons, read_cohort_persons(output_dir));
  if (!persons) return std::optional<registers::PersonSet>();
  return std::optional<registers::PersonSet>(std::move(persons->ids));
}

Result<std::optional<registers::BirthDateMap>> read_cohort_birth_dates(const std::filesystem::path& output_dir) {
  KORVANE_ASSIGN_OR_RETURN(auto persons, read_cohort_persons(output_dir));
  if (!persons) return std::optional<registers::BirthDateMap>();
  return std::optional<registers::BirthDateMap>(std::move(persons->birth_dates));
}

}  // namespace korvane::cohort
