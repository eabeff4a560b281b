// The cohort base lookups: the cohort's person set, each person's birth date
// and the children censoring follows, read from the cohort base's own columns
// in one pass.
#include <algorithm>
#include <string_view>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include "cohort/cohort_base.h"
#include "cohort/cohort_step.h"
#include "registers/text.h"
#include "registers/text_index.h"
#include "runtime/date.h"
#include "runtime/fill_array.h"
#include "runtime/spread_sort.h"

namespace korvane::cohort {

namespace {

// One row of the cohort base with an identifier, as read: its dates as the
// stored day counts (ordered as the dates are), each only when it names a
// supported date.
struct PersonRow {
  std::string_view id;
  std::int32_t birth = 0;
  std::int32_t reference = 0;
  bool has_birth = false;
  bool has_reference = false;
};

bool blank(std::string_view id) { return registers::trim_ws(id).empty(); }

using PersonRows = FillArray<PersonRow>;

// The rows with an identifier, in file order, filled batch by batch on the pool.
PersonRows person_rows(const cohort_base_io::CohortPersonColumns& columns) {
  const std::size_t batches = columns.batches.size();
  std::vector<std::size_t> start(batches + 1, 0);
  tbb::parallel_for(std::size_t{0}, batches, [&](std::size_t b) {
    const columnar::Array& ids = columns.ids(b);
    std::size_t present = 0;
    for (std::int64_t r = 0; r < ids.length(); ++r) present += ids.is_null(r) ? 0 : 1;
    start[b + 1] = present;
  });
  for (std::size_t b = 0; b < batches; ++b) start[b + 1] += start[b];
  PersonRows rows(start[batches]);
  tbb::parallel_for(std::size_t{0}, batches, [&](std::size_t b) {
    const columnar::Array& ids = columns.ids(b);
    const columnar::Array* births = columns.birth_dates(b);
    const columnar::Array* references = columns.reference_dates(b);
    const std::int64_t lowest = min_supported_days(), highest = max_supported_days();
    // The day count, when the row has one that names a supported date.
    const auto day = [&](const columnar::Array* a, std::int64_t r, std::int32_t& out) {
      if (!a || a->is_null(r)) return false;
      out = a->value<std::int32_t>(r);
      return out >= lowest && out <= highest;
    };
    std::size_t at = start[b];
    for (std::int64_t r = 0; r < ids.length(); ++r) {
      if (ids.is_null(r)) continue;
      PersonRow row;
      row.id = ids.string_value(r);
      row.has_birth = day(births, r, row.birth);
      row.has_reference = day(references, r, row.reference);
      rows.set(at++, row);
    }
  });
  return rows;
}

// One distinct identifier: its first row, its first row with a birth date
// and the birth date of its row with the latest reference date (of rows with
// the same reference date the later one in the file).
struct Person {
  std::string_view id;
  std::size_t first_row = 0;
  bool child = false;
  std::size_t first_birth_row = 0;
  std::int32_t birth = 0;  // day count
  bool has_latest_reference = false;
  std::int32_t latest_reference = 0;  // day count
};

// The distinct identifiers in order of first appearance. Rows are grouped by
// a hash of the identifier (a parallel sort), so each identifier's rows are
// folded in file order on their own; identifiers whose hashes collide are
// told apart by their text.
std::vector<Person> persons_of(const PersonRows& rows) {
  struct Key {
    std::uint64_t hash;
    std::size_t row;
  };
  FillArray<Key> keys(rows.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 16384), [&](const auto& range) {
    for (std::size_t r = range.begin(); r < range.end(); ++r) keys.set(r, registers::text_index_hash(rows[r].id), r);
  });
  spread_sort(keys, [](const Key& k) { return k.hash; },
              [](const Key& a, const Key& b) { return a.hash != b.hash ? a.hash < b.hash : a.row < b.row; });

  tbb::enumerable_thread_specific<std::vector<Person>> found;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys.size(), 16384), [&](const auto& range) {
    auto& out = found.local();
    // The runs of equal hash that start in this range.
    std::size_t k = range.begin();
    while (k > 0 && k < keys.size() && keys[k].hash == keys[k - 1].hash) ++k;
    while (k < range.end()) {
      std::size_t end = k + 1;
      while (end < keys.size() && keys[end].hash == keys[k].hash) ++end;
      const std::size_t first = out.size();
      for (std::size_t i = k; i < end; ++i) {
        const PersonRow& row = rows[keys[i].row];
        std::size_t p = first;
        while (p < out.size() && out[p].id != row.id) ++p;
        if (p == out.size()) {
          Person person;
          person.id = row.id;
          person.first_row = keys[i].row;
          out.push_back(person);
        }
        if (!row.has_birth) continue;
        Person& person = out[p];
        if (!person.child) {
          person.child = true;
          person.first_birth_row = keys[i].row;
        } else if (person.has_latest_reference && row.has_reference && row.reference < person.latest_reference) {
          continue;
        }
        person.birth = row.birth;
        person.has_latest_reference = row.has_reference;
        person.latest_reference = row.reference;
      }
      k = end;
    }
  });
  std::vector<Person> persons;
  for (auto& part : found) persons.insert(persons.end(), part.begin(), part.end());
  tbb::parallel_sort(persons.begin(), persons.end(),
                     [](const Person& a, const Person& b) { return a.first_row < b.first_row; });
  return persons;
}

}  // namespace

Result<std::optional<CohortPersons>> read_cohort_persons(const std::filesystem::path& output_dir) {
  KORVANE_ASSIGN_OR_RETURN(auto columns, cohort_base_io::read_cohort_person_columns(output_dir, true));
  if (!columns) return std::optional<CohortPersons>();
  const PersonRows rows = person_rows(*columns);
  const std::vector<Person> found = persons_of(rows);

  CohortPersons persons;
  tbb::task_group group;
  group.run([&] {
    persons.ids.reserve(found.size());
    for (const Person& p : found) {
      if (!blank(p.id)) persons.ids.emplace(p.id);
    }
  });
  // Children in order of their first row with a birth date.
  std::vector<const Person*> children;
  for (const Person& p : found) {
    if (p.child) children.push_back(&p);
  }
  tbb::parallel_sort(children.begin(), children.end(),
                     [](const Person* a, const Person* b) { return a->first_birth_row < b->first_birth_row; });
  persons.children.resize(children.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, children.size(), 8192), [&](const auto& range) {
    for (std::size_t i = range.begin(); i < range.end(); ++i) {
      // A day count within the supported dates always converts.
      persons.children[i] =
          CohortChild{std::string(children[i]->id), *registers::date_from_epoch_days(children[i]->birth)};
    }
  });
  persons.birth_dates.reserve(children.size());
  for (const CohortChild& child : persons.children) {
    if (!blank(child.person_id)) persons.birth_dates.emplace(child.person_id, child.birth_date);
  }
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
