/*
 * Decides whether a decoded record is kept, by person, year and age, with inclusive bounds; a
 * limit that is not set rejects nothing. Missing dates count in a record's favour: an undated
 * event passes the year test, and an age that cannot be worked out passes the age test. Event
 * tests answer the person and birth-date look-ups either from the set and map themselves or from
 * an index, which has to be built from the same two for both paths to agree.
 */
#include "registers/keep_filters.h"

#include <atomic>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "registers/text.h"

namespace korvane::registers {
namespace {

bool age_outside(std::int64_t age, std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age) {
  return (min_age && age < *min_age) || (max_age && age > *max_age);
}

}  // namespace

bool keep_event_year(const EventKeepFilter& filter, std::optional<Date> event_date) {
  if (!event_date) return true;
  const std::int64_t y = year_of(*event_date);
  return !((filter.min_year && y < *filter.min_year) || (filter.max_year && y > *filter.max_year));
}

bool keep_event_person(const EventKeepFilter& filter, std::string_view person_id) {
  if (trim_ws(person_id).empty()) return false;
  if (filter.persons) {
    // An empty set keeps no one, unlike a null pointer, which leaves persons unrestricted.
    if (filter.persons->empty()) return false;
    if (filter.index) {
      const std::uint32_t id = filter.index->find(person_id);
      return id != TextIndex::kAbsent && filter.index->in_set[id];
    }
    if (!filter.persons->contains(person_id)) return false;
  }
  return true;
}

// A person's number is the position of the text in `texts`, and `in_set` and `birth_dates` are
// filled in that same order. With a person set, persons found only in the birth map are left out:
// the set test rejects them before their birth date is asked for.
EventPersonIndex EventPersonIndex::build(const PersonSet* persons, const BirthDateMap* birth_dates) {
  EventPersonIndex out;
  // The set's and the map's keys are distinct: each is numbered by its place
  // in the set's (else the map's) order, and the index is built on the pool.
  std::vector<std::string_view> texts;
  if (persons) {
    texts.reserve(persons->size());
    for (const auto& p : *persons) texts.push_back(p);
    out.in_set.assign(texts.size(), 1);
    out.birth_dates.resize(texts.size());
    if (birth_dates) {
      // Each iteration writes only its own slot of a vector already at full size, and the map is
      // only read, so the chunks need no lock.
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, texts.size(), 4096), [&](const auto& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          const auto it = birth_dates->find(texts[i]);
          if (it != birth_dates->end()) out.birth_dates[i] = it->second;
        }
      });
    }
  } else if (birth_dates) {
    texts.reserve(birth_dates->size());
    out.birth_dates.reserve(birth_dates->size());
    for (const auto& [p, date] : *birth_dates) {
      texts.push_back(p);
      out.birth_dates.push_back(date);
    }
    // Without a person set nobody is marked as a member; the index then serves birth dates alone.
    out.in_set.assign(texts.size(), 0);
  }
  out.ids = TextIndex::of_distinct(std::move(texts));
  out.maybe_ids = TextPresenceFilter(out.ids);
  static std::atomic<std::uint64_t> built{0};
  // Adding 1 keeps 0 free for an index that was not built. Only uniqueness matters, so relaxed
  // ordering is enough.
  out.generation = built.fetch_add(1, std::memory_order_relaxed) + 1;
  return out;
}

namespace {

// keep_event_record through the filter's index: one probe for the person
// and the birth date.
bool keep_event_record_indexed(const EventKeepFilter& filter, std::string_view person_id,
                               std::optional<Date> event_date) {
  if (trim_ws(person_id).empty()) return false;
  if (filter.persons && filter.persons->empty()) return false;
  const EventPersonIndex& index = *filter.index;
  const std::uint32_t id = index.find(person_id);
  // kAbsent must be ruled out before `id` is used as a subscript, here and for the birth date
  // below.
  if (filter.persons && (id == TextIndex::kAbsent || !index.in_set[id])) return false;
  if (!keep_event_year(filter, event_date)) return false;
  if (!filter.min_age && !filter.max_age) return true;
  if (!filter.birth_dates || filter.birth_dates->empty()) return true;
  if (id == TextIndex::kAbsent || !index.birth_dates[id] || !event_date) return true;
  return !age_outside(age_in_years(*index.birth_dates[id], *event_date), filter.min_age, filter.max_age);
}

}  // namespace

bool keep_event_record(const EventKeepFilter& filter, std::string_view person_id, std::optional<Date> event_date) {
  if (filter.index) return keep_event_record_indexed(filter, person_id, event_date);
  if (!keep_event_person(filter, person_id)) return false;
  if (!keep_event_year(filter, event_date)) return false;
  // The birth date is looked up only when an age bound is set and the person and year tests have
  // passed.
  if (!filter.min_age && !filter.max_age) return true;
  if (!filter.birth_dates || filter.birth_dates->empty()) return true;
  const auto it = filter.birth_dates->find(person_id);
  if (it == filter.birth_dates->end() || !event_date) return true;
  return !age_outside(age_in_years(it->second, *event_date), filter.min_age, filter.max_age);
}

bool keep_mfr_record(const MfrKeepFilter& filter, const MfrRecord& record) {
  const std::string_view person = trim_ws(record.person_id);
  if (person.empty()) return false;
  if (filter.persons) {
    if (filter.persons->empty() || !filter.persons->contains(person)) return false;
  }
  if (filter.min_year && record.year < *filter.min_year) return false;
  if (filter.max_year && record.year > *filter.max_year) return false;
  return true;
}

namespace {

// A stored age wins over the dates: with a minimum of 18, a stored 17 fails even if the dates
// would give 18. Without a stored age, a missing birth or reference date lets the record pass.
bool age_bounds(std::optional<std::int32_t> stored_age, std::optional<Date> birth_date,
                std::optional<Date> reference_date, std::optional<std::int32_t> min_age,
                std::optional<std::int32_t> max_age) {
  if (!min_age && !max_age) return true;
  std::int64_t age = 0;
  if (stored_age) {
    age = *stored_age;
  } else {
    if (!reference_date || !birth_date) return true;
    age = age_in_years(*birth_date, *reference_date);
  }
  return !age_outside(age, min_age, max_age);
}

}  // namespace

bool age_year_bounds(const BefRecord& record, std::optional<Date> reference_date, std::optional<std::int32_t> min_age,
                     std::optional<std::int32_t> max_age) {
  return age_bounds(record.age, record.birth_date, reference_date, min_age, max_age);
}

// A stored age settles the test by itself, so no birth date is needed and the reference date is
// not read.
bool bef_age_rejects(const BefKeepFilter& filter, std::int32_t age) {
  return !age_bounds(age, std::nullopt, filter.reference_date, filter.min_age, filter.max_age);
}

bool keep_bef_key(const BefKeepFilter& filter, std::string_view person_id, std::optional<std::int32_t> age,
                  std::optional<Date> birth_date, std::uint32_t& number) {
  // Reset first, so a rejected row or a filter without a person set never leaves an old number
  // behind.
  number = TextIndex::kAbsent;
  if (filter.persons && filter.persons->empty()) return false;
  // The age test first: it is cheaper than the person look-up, and both must pass.
  if (!age_bounds(age, birth_date, filter.reference_date, filter.min_age, filter.max_age)) return false;
  if (!filter.persons) return true;
  if (filter.person_index) {
    number = filter.person_index->find(person_id);
    return number != TextIndex::kAbsent;
  }
  return filter.persons->contains(person_id);
}

bool keep_bef_key(const BefKeepFilter& filter, std::string_view person_id, std::optional<std::int32_t> age,
                  std::optional<Date> birth_date) {
  // Receives the person's number, which this overload does not report.
  std::uint32_t number = TextIndex::kAbsent;
  return keep_bef_key(filter, person_id, age, birth_date, number);
}

bool keep_bef_record(const BefKeepFilter& filter, const BefRecord& record) {
  return keep_bef_key(filter, record.person_id, record.age, record.birth_date);
}

}  // namespace korvane::registers
