// Keep filters: drop decoded records outside the cohort, the study years or
// the age window before they reach a record sink. A rejected record is
// dropped silently (it is not a skipped row).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "registers/calendar.h"
#include "registers/records.h"
#include "registers/text_index.h"

namespace korvane::registers {

using BirthDateMap = std::unordered_map<std::string, Date, TextHash, std::equal_to<>>;

struct EventPersonIndex;

// Patient-register events. The person set and birth map are owned by the
// caller and must outlive the read; all bounds are inclusive. A reader that
// tests many rows may add `index`, built from the same set and map, which
// answers the person and birth look-ups in one probe of a flat table.
struct EventKeepFilter {
  std::optional<std::int32_t> min_year = std::nullopt;
  std::optional<std::int32_t> max_year = std::nullopt;
  std::optional<std::int32_t> min_age = std::nullopt;
  std::optional<std::int32_t> max_age = std::nullopt;
  const PersonSet* persons = nullptr;
  const BirthDateMap* birth_dates = nullptr;
  const EventPersonIndex* index = nullptr;
};

// The persons of an event filter (or, without a person set, the persons of
// its birth map) numbered in a flat table, with each one's birth date. It
// views the set's and map's texts, which must outlive it.
struct EventPersonIndex {
  TextIndex ids;
  TextPresenceFilter maybe_ids;  // most register rows are of other persons: checked first
  std::vector<std::uint8_t> in_set;  // by number: in the person set
  std::vector<std::optional<Date>> birth_dates;  // by number
  // Told apart from every other index built in the process (0: not built),
  // so that a thread's remembered answer is never taken for another index.
  std::uint64_t generation = 0;

  static EventPersonIndex build(const PersonSet* persons, const BirthDateMap* birth_dates);

  // The number of `person` in `ids`, or TextIndex::kAbsent. Register files
  // hold a person's rows one after another: each thread remembers the last
  // person it looked up here, and a row of the same person costs a compare.
  std::uint32_t find(std::string_view person) const {
    LastPerson& last = last_person();
    if (generation != 0 && last.generation == generation && person.size() == last.size &&
        std::char_traits<char>::compare(person.data(), last.text, person.size()) == 0) {
      return last.id;
    }
    const std::uint64_t h = text_index_hash(person);
    const std::uint32_t id = maybe_ids.may_contain(h) ? ids.find_hashed(person, h) : TextIndex::kAbsent;
    if (generation != 0 && person.size() <= sizeof(last.text)) {
      last.generation = generation;
      last.size = static_cast<std::uint8_t>(person.size());
      std::char_traits<char>::copy(last.text, person.data(), person.size());
      last.id = id;
    }
    return id;
  }

 private:
  struct LastPerson {
    std::uint64_t generation = 0;
    std::uint32_t id = 0;
    std::uint8_t size = 0;
    char text[27] = {};
  };
  static LastPerson& last_person() {
    thread_local LastPerson last;
    return last;
  }
};
using EventKeepSettings = EventKeepFilter;

struct MfrKeepFilter {
  std::optional<std::int32_t> min_year = std::nullopt;
  std::optional<std::int32_t> max_year = std::nullopt;
  const PersonSet* persons = nullptr;
};

// A reader that tests many rows may add `person_index`, built from the same
// person set (TextIndex of its texts), which answers the person look-up in
// one probe of a flat table.
struct BefKeepFilter {
  const PersonSet* persons = nullptr;
  std::optional<Date> reference_date = std::nullopt;
  std::optional<std::int32_t> min_age = std::nullopt;
  std::optional<std::int32_t> max_age = std::nullopt;
  const TextIndex* person_index = nullptr;
};

bool keep_event_record(const EventKeepFilter& filter, std::string_view person_id, std::optional<Date> event_date);
// The person half of keep_event_record: a non-blank person that is in the
// person set when there is one. A record failing it fails keep_event_record
// whatever its date.
bool keep_event_person(const EventKeepFilter& filter, std::string_view person_id);
bool keep_mfr_record(const MfrKeepFilter& filter, const MfrRecord& record);
bool keep_bef_record(const BefKeepFilter& filter, const BefRecord& record);
// The same test on the only fields it reads.
bool keep_bef_key(const BefKeepFilter& filter, std::string_view person_id, std::optional<std::int32_t> age,
                  std::optional<Date> birth_date);
// As keep_bef_key; for a kept row `number` is the identifier's number in the
// filter's person_index (TextIndex::kAbsent when the filter has none).
bool keep_bef_key(const BefKeepFilter& filter, std::string_view person_id, std::optional<std::int32_t> age,
                  std::optional<Date> birth_date, std::uint32_t& number);
// True when a row whose stored age is `age` fails keep_bef_key whatever its
// person and birth date: the age lies outside the filter's bounds.
bool bef_age_rejects(const BefKeepFilter& filter, std::int32_t age);
bool age_year_bounds(const BefRecord& record, std::optional<Date> reference_date, std::optional<std::int32_t> min_age,
                     std::optional<std::int32_t> max_age);

// The year bounds of an event filter alone (LPR2 visits without a person).
bool keep_event_year(const EventKeepFilter& filter, std::optional<Date> event_date);

}  // namespace korvane::registers
