// Episode stitching: tables of contacts and the episodes they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

#include "lpr/stitching.h"

namespace korvane::lpr {
namespace {

using registers::DateTime;
using T = LprPatientType;
using S = LprContactSource;

// The date is dereferenced unchecked, so day must lie within January, 1 to 31. Hours, minutes and
// seconds fold into one second-of-day value: at(1, 15, 30) holds 15 * 3600 + 30 * 60 = 55800.
DateTime at(int day, int hour, int minute = 0, int second = 0) {
  return DateTime{*registers::make_date(2020, 1, static_cast<unsigned>(day)), hour * 3600 + minute * 60 + second};
}

// Each contact gets the id "c", so a test that needs contacts told apart by id has to set
// contact_id afterwards. Passing nullopt for both dates makes a dateless contact.
LprContact contact(std::string person, std::optional<DateTime> start, std::optional<DateTime> end,
                   T type = T::Outpatient, S source = S::Visits, std::optional<std::string> episode = std::nullopt) {
  LprContact c;
  c.person_id = std::move(person);
  c.contact_id = "c";
  c.start = start;
  c.end = end;
  c.patient_type = type;
  c.source = source;
  c.episode_id = std::move(episode);
  return c;
}

// The references point into the given vector, which must stay alive and unchanged during the call.
// The window is given in hours but stitch_partition takes seconds, so 4 becomes 14400.
StitchResult stitch(const std::vector<LprContact>& contacts, std::int64_t window_hours) {
  ContactRefs refs;
  for (const auto& c : contacts) refs.push_back(&c);
  return stitch_partition(refs, window_hours * 3600);
}

// Episode as (id, start, end, count) for compact expectations.
struct Shape {
  std::string id;
  std::optional<DateTime> start, end;
  std::uint64_t count;
  bool operator==(const Shape&) const = default;
};
// Patient type, sources and register episode ids are left out here;
// TypePrioritySourcesAndEpisodeIds checks those.
std::vector<Shape> shapes(const StitchResult& r) {
  std::vector<Shape> out;
  for (const auto& e : r.episodes) out.push_back({e.episode_id.str(), e.start, e.end, e.contact_count});
  return out;
}

// The expected shapes stand in list order, because the vectors are compared element by element.
struct Case {
  std::string name;
  std::vector<LprContact> contacts;
  std::int64_t window_hours;
  std::vector<Shape> expected;
};

// Each row gives contacts, a window and the episodes they must yield. The limit is inclusive: with
// an end at 12:00 and 4 hours, a start at 16:00:00 joins and one at 16:00:01 does not. A shared
// register episode id joins across any gap tried here, but only with the open episode: in the last
// row the second "A" meets "B" and so opens p-3.
TEST(Stitching, WindowEpisodeIdsAndDatelessContacts) {
  const std::vector<Case> cases = {
      {"empty partition", {}, 4, {}},
      {"within the 4 hour window",
       {contact("p", at(1, 10), at(1, 12)), contact("p", at(1, 15, 30), at(1, 16))},
       4,
       {{"p-1", at(1, 10), at(1, 16), 2}}},
      {"zero window splits",
       {contact("p", at(1, 10), at(1, 12)), contact("p", at(1, 15, 30), at(1, 16))},
       0,
       {{"p-1", at(1, 10), at(1, 12), 1}, {"p-2", at(1, 15, 30), at(1, 16), 1}}},
      {"start exactly at end plus window joins",
       {contact("p", at(1, 10), at(1, 12)), contact("p", at(1, 16), at(1, 17))},
       4,
       {{"p-1", at(1, 10), at(1, 17), 2}}},
      {"one second later opens a new episode",
       {contact("p", at(1, 10), at(1, 12)), contact("p", at(1, 16, 0, 1), at(1, 17))},
       4,
       {{"p-1", at(1, 10), at(1, 12), 1}, {"p-2", at(1, 16, 0, 1), at(1, 17), 1}}},
      {"window carries into the next day",
       {contact("p", at(1, 22), at(1, 23)), contact("p", at(2, 2), at(2, 3))},
       4,
       {{"p-1", at(1, 22), at(2, 3), 2}}},
      {"shared episode id joins a year apart",
       {contact("p", at(1, 10), at(1, 11), T::Outpatient, S::Contacts, "F1"),
        contact("p", DateTime{*registers::make_date(2021, 1, 1), 0}, DateTime{*registers::make_date(2021, 1, 2), 0},
                T::Outpatient, S::Contacts, "F1")},
       0,
       {{"p-1", at(1, 10), DateTime{*registers::make_date(2021, 1, 2), 0}, 2}}},
      {"end only places and bounds the contact",
       {contact("p", std::nullopt, at(3, 8))},
       4,
       {{"p-1", at(3, 8), at(3, 8), 1}}},
      {"dateless contacts first, each its own episode",
       {contact("p", at(1, 10), at(1, 11)), contact("p", std::nullopt, std::nullopt),
        contact("p", std::nullopt, std::nullopt)},
       4,
       {{"p-1", std::nullopt, std::nullopt, 1}, {"p-2", std::nullopt, std::nullopt, 1}, {"p-3", at(1, 10), at(1, 11), 1}}},
      {"dated contact joins a dateless episode by episode id",
       {contact("p", std::nullopt, std::nullopt, T::Unknown, S::Contacts, "F"),
        contact("p", at(5, 9), at(5, 10), T::Unknown, S::Contacts, "F")},
       4,
       {{"p-1", at(5, 9), at(5, 10), 2}}},
      {"persons 12 and 123 numbered apart, 12 first",
       {contact("123", at(1, 1), at(1, 2)), contact("12", at(9, 1), at(9, 2)), contact("12", at(1, 1), at(1, 2))},
       4,
       {{"12-1", at(1, 1), at(1, 2), 1}, {"12-2", at(9, 1), at(9, 2), 1}, {"123-1", at(1, 1), at(1, 2), 1}}},
      {"only the open episode is compared",
       {contact("p", at(1, 1), at(1, 2), T::Unknown, S::Contacts, "A"),
        contact("p", at(5, 1), at(5, 2), T::Unknown, S::Contacts, "B"),
        contact("p", at(9, 1), at(9, 2), T::Unknown, S::Contacts, "A")},
       4,
       {{"p-1", at(1, 1), at(1, 2), 1}, {"p-2", at(5, 1), at(5, 2), 1}, {"p-3", at(9, 1), at(9, 2), 1}}},
  };
  for (const auto& c : cases) {
    const auto r = stitch(c.contacts, c.window_hours);
    EXPECT_EQ(shapes(r), c.expected) << c.name;
    EXPECT_EQ(r.contacts_seen, c.contacts.size()) << c.name;
    for (const auto& e : r.episodes) {
      // An episode keeps one source per contact, repeats included, so the list length has to match
      // the count.
      EXPECT_EQ(e.contact_count, e.sources.size()) << c.name;
      // A contact with only an end sets both bounds of its episode, and one with no dates sets
      // neither, so a half-open episode must not come out.
      EXPECT_EQ(e.start.has_value(), e.end.has_value()) << c.name;
    }
  }
}

// Only a contact lacking both dates counts as missing. The second one has a start, which is enough
// to place it, hence 1 of 2.
TEST(Stitching, CountsContactsWithoutDates) {
  const auto r = stitch({contact("p", std::nullopt, std::nullopt), contact("p", at(1, 1), std::nullopt)}, 4);
  EXPECT_EQ(r.contacts_seen, 2u);
  EXPECT_EQ(r.contacts_missing_dates, 1u);
}

// The strongest type among an episode's contacts wins, whatever their order. The rows pin
// Inpatient over Emergency over AcuteOutpatient over ElectiveOutpatient, and Unknown gives way to
// Outpatient.
TEST(Stitching, TypePrioritySourcesAndEpisodeIds) {
  struct TypeCase {
    std::vector<T> types;
    T expected;
  };
  const std::vector<TypeCase> cases = {
      {{T::Outpatient, T::Inpatient, T::Unknown}, T::Inpatient},
      {{T::ElectiveOutpatient, T::AcuteOutpatient}, T::AcuteOutpatient},
      {{T::Unknown, T::Outpatient}, T::Outpatient},
      {{T::Unknown, T::Unknown}, T::Unknown},
      {{T::AcuteOutpatient, T::Emergency}, T::Emergency},
      {{T::Emergency, T::Inpatient}, T::Inpatient},
  };
  for (const auto& c : cases) {
    std::vector<LprContact> contacts;
    // Each contact starts in the hour its predecessor ends, 1 to 2 and then 2 to 3, so all fall
    // within the window and form the single episode asserted below.
    for (std::size_t i = 0; i < c.types.size(); ++i) contacts.push_back(contact("p", at(1, 1 + i), at(1, 2 + i), c.types[i]));
    const auto r = stitch(contacts, 4);
    ASSERT_EQ(r.episodes.size(), 1u);
    EXPECT_EQ(r.episodes[0].patient_type, c.expected);
  }
  // The contacts follow each other without a gap, so they join through the window even where their
  // ids differ or are absent. Sources are kept per contact, while register ids are kept once each
  // in order of first appearance: "E2" comes before "E1" and is not repeated.
  const auto r = stitch({contact("p", at(1, 1), at(1, 2), T::Inpatient, S::Admissions, "E2"),
                         contact("p", at(1, 2), at(1, 3), T::Inpatient, S::Admissions),
                         contact("p", at(1, 3), at(1, 4), T::Outpatient, S::Visits, "E2"),
                         contact("p", at(1, 4), at(1, 5), T::Outpatient, S::Visits, "E1")},
                        4);
  ASSERT_EQ(r.episodes.size(), 1u);
  EXPECT_EQ(r.episodes[0].sources, (std::vector<S>{S::Admissions, S::Admissions, S::Visits, S::Visits}));
  EXPECT_EQ(r.episodes[0].source_episode_ids, (std::vector<registers::ShortText>{"E2", "E1"}));
}

// Absent hours mean 4 and negative hours mean 0. A partition count of 0 is raised to 1, and a
// count above the number of contacts is lowered to it: 8 partitions for 3 contacts give 3. The
// mode depends on whether a count was given, not on its value, so a configured 1 still reads
// "configured".
TEST(Stitching, SettingsDeriveWindowAndPartitions) {
  struct SettingsCase {
    std::optional<std::int64_t> hours;
    std::optional<std::uint64_t> partitions;
    std::size_t contacts;
    std::int64_t window_hours;
    std::uint64_t count;
    std::string_view mode;
  };
  const std::vector<SettingsCase> cases = {
      {std::nullopt, std::nullopt, 10, 4, 1, "auto_serial"},
      {-5, std::nullopt, 10, 0, 1, "auto_serial"},
      {12, 0, 10, 12, 1, "configured"},
      {12, 1, 10, 12, 1, "configured"},
      {4, 8, 3, 4, 3, "configured"},
      {4, 8, 1, 4, 1, "configured"},
      {4, 4, 100, 4, 4, "configured"},
  };
  for (const auto& c : cases) {
    const auto s = LprStitchSettings::derive(c.hours, c.partitions, c.contacts);
    EXPECT_EQ(s.window_hours, c.window_hours);
    EXPECT_EQ(s.window_seconds, c.window_hours * 3600);
    EXPECT_EQ(s.partition_count, c.count);
    EXPECT_EQ(s.partition_mode(), c.mode);
  }
  // A window beyond the duration range saturates instead of overflowing.
  const auto huge = LprStitchSettings::derive(std::numeric_limits<std::int64_t>::max(), std::nullopt, 0);
  EXPECT_EQ(huge.window_seconds, std::numeric_limits<std::int64_t>::max());
}

// An end at the last second of year 9999 combined with the largest window would leave the 64-bit
// range if the two were simply added, so the join test has to hold without that sum wrapping
// round.
TEST(Stitching, HugeWindowAndSentinelDatesDoNotOverflow) {
  const DateTime sentinel{*registers::make_date(9999, 12, 31), 86399};
  const std::vector<LprContact> contacts = {contact("p", at(1, 1), sentinel), contact("p", sentinel, sentinel),
                                            contact("q", at(1, 1), at(1, 2)),
                                            contact("q", DateTime{*registers::make_date(9999, 12, 31), 0}, sentinel)};
  ContactRefs refs;
  for (const auto& c : contacts) refs.push_back(&c);
  // The stitch helper is bypassed because it multiplies the window by 3600, which would itself
  // overflow for this value.
  const auto r = stitch_partition(refs, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(r.episodes.size(), 2u);  // every dated contact joins under an unbounded window
  EXPECT_EQ(r.episodes[0].end, sentinel);
  // The two contacts of "q" lie almost 8000 years apart and still join.
  EXPECT_EQ(r.episodes[1].contact_count, 2u);
}

// Splitting the work must change neither the episodes nor the counters. The data mixes 97 persons,
// repeated times, register ids on every fifth contact and dateless contacts, so each joining rule
// has something to act on.
TEST(Stitching, PartitionsGiveTheSameEpisodes) {
  std::vector<LprContact> contacts;
  for (int i = 0; i < 2000; ++i) {
    contacts.push_back(contact("P" + std::to_string(i % 97), at(1 + i % 28, i % 24), at(1 + i % 28, (i % 24)),
                               static_cast<T>(i % 6), static_cast<S>(i % 3),
                               i % 5 == 0 ? std::optional<std::string>("F" + std::to_string(i % 11)) : std::nullopt));
    // The comma puts both resets under the one condition; clearing only the start would leave an
    // end that still places the contact. With 2000 contacts this strips the dates from 154 of
    // them.
    if (i % 13 == 0) contacts.back().start.reset(), contacts.back().end.reset();
  }
  // No partition count means one partition, which serves as the baseline for the partitioned runs.
  const auto serial = stitch_contacts(contacts, LprStitchSettings::derive(4, std::nullopt, contacts.size()));
  for (std::uint64_t k : {2u, 4u, 7u}) {
    auto parted = stitch_contacts(contacts, LprStitchSettings::derive(4, k, contacts.size()));
    EXPECT_EQ(parted.contacts_seen, serial.contacts_seen);
    EXPECT_EQ(parted.contacts_missing_dates, serial.contacts_missing_dates);
    // Copies are sorted by id because a partitioned run may list the episodes in another order.
    // parted.episodes itself stays unsorted for the order check at the end of the loop.
    auto a = serial.episodes;
    auto b = parted.episodes;
    const auto by_id = [](const LprEpisode& x, const LprEpisode& y) { return x.episode_id < y.episode_id; };
    std::sort(a.begin(), a.end(), by_id);
    std::sort(b.begin(), b.end(), by_id);
    EXPECT_EQ(a, b) << k;
    // The same partitioned run twice gives the same list order.
    EXPECT_EQ(stitch_contacts(contacts, LprStitchSettings::derive(4, k, contacts.size())).episodes, parted.episodes);
  }
}

// A list long enough to be sorted and stitched on the pool: the references
// come back in stitching order (person bytes, dateless first, start, then
// input order), and the episodes are those of each person stitched alone, in
// person order. Person ids share their first eight or sixteen bytes, differ
// only in length or in zero bytes at their end, so the order cannot come from
// a prefix alone; many contacts share a start, so input order shows in each
// episode's sources.
TEST(Stitching, LongListsKeepTheStitchingOrder) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, which a plain literal would lose at its terminator. Padding
  // to 16 bytes with zeros would make "AAAAAAAABBBBBBB" and the same text with one zero byte look
  // equal, so the length has to decide.
  const std::vector<std::string> people = {"AAAAAAAA",  "AAAAAAAA1", "AAAAAAAA10", "AAAAAAA", "AAAAAAAB", "B",
                                           "B0",        "b",         "0101010101", "0101010102", "Z9",
                                           "AAAAAAAABBBBBBBB", "AAAAAAAABBBBBBB", "AAAAAAAABBBBBBB\0"s,
                                           "AAAAAAAABBBBBBBB\0"s, "AAAAAAAABBBBBBBB0", "AAAAAAAABBBBBBBC",
                                           "AAAAAAAABBBBBBBB00000", "AAAAAAAABBBBBBBA99999", "AAAAAAAA\0"s};
  std::vector<LprContact> contacts;
  for (int i = 0; i < 60000; ++i) {
    // The multiplication scatters each person's contacts over the input, so grouping them takes
    // real sorting. For i = 1 the remainder is 856 and the index 16. The largest product, about
    // 475 million, still fits an int.
    const auto& person = people[static_cast<std::size_t>(i * 7919 % 1009) % people.size()];
    const int day = 1 + (i * 31 % 17);
    // Starts fall at 0, 6 or 12 o'clock and last two hours. An end at 2 plus the 4 hour window
    // just reaches 6, so such neighbours join, while 14 o'clock to midnight is too long a gap.
    contacts.push_back(contact(person, at(day, (i / 7) % 3 * 6), at(day, (i / 7) % 3 * 6 + 2), static_cast<T>(i % 6),
                               static_cast<S>(i % 3)));
    contacts.back().contact_id = "c" + std::to_string(i);
    if (i % 101 == 0) contacts.back().start.reset(), contacts.back().end.reset();
  }
  // The addresses are taken only once the vector is complete, since growth would move its
  // elements.
  ContactRefs refs;
  for (const auto& c : contacts) refs.push_back(&c);
  const auto result = stitch_partition(refs, 4 * 3600);

  // The expected order, built the plain way.
  ContactRefs expected;
  for (const auto& c : contacts) expected.push_back(&c);
  // Two dateless contacts compare equal, as do equal starts, and the stable sort then keeps input
  // order. Looking at the start alone suffices because this data has no contact with only an end.
  std::stable_sort(expected.begin(), expected.end(), [](const LprContact* a, const LprContact* b) {
    if (a->person_id != b->person_id) return a->person_id < b->person_id;
    const auto& sa = a->start;
    const auto& sb = b->start;
    if (!sa || !sb) return !sa && sb;
    return *sa < *sb;
  });
  // stitch_partition reorders the references passed to it, so they are compared as pointers: the
  // same objects in the same places. The test stops here on failure, because the grouping below
  // relies on this order.
  ASSERT_EQ(refs, expected);

  std::vector<LprEpisode> per_person;
  std::uint64_t missing = 0;
  // The range from i up to but not including j covers one person. As j moves past i at least once,
  // the loop always advances.
  for (std::size_t i = 0; i < expected.size();) {
    std::size_t j = i;
    while (j < expected.size() && expected[j]->person_id == expected[i]->person_id) ++j;
    ContactRefs one(expected.begin() + static_cast<std::ptrdiff_t>(i), expected.begin() + static_cast<std::ptrdiff_t>(j));
    // Numbering starts again at 1 for each person, so stitching one person alone gives the same
    // episode ids as the full run.
    auto alone = stitch_partition(one, 4 * 3600);
    missing += alone.contacts_missing_dates;
    per_person.insert(per_person.end(), alone.episodes.begin(), alone.episodes.end());
    i = j;
  }
  EXPECT_EQ(result.contacts_seen, contacts.size());
  EXPECT_EQ(result.contacts_missing_dates, missing);
  EXPECT_EQ(result.episodes, per_person);
}


// A long list, stitched in runs on the pool, with register episode keys and
// window joins: every contact lands in exactly one episode, no episode is
// empty, and each person's episodes are numbered 1, 2, ... in list order.
TEST(Stitching, LongListsWithEpisodeKeysFillEveryEpisode) {
  std::vector<LprContact> contacts;
  for (int i = 0; i < 70000; ++i) {
    // 997 is prime and does not divide 7919, so the remainders run through all 997 persons, which
    // the last check depends on.
    const std::string person = "P" + std::to_string(i * 7919 % 997);
    const int day = 1 + (i * 13 % 27);
    // Start and end are the same hour, so the window alone bridges the gap between two contacts
    // that share no id.
    contacts.push_back(contact(person, at(day, i % 24), at(day, i % 24), static_cast<T>(i % 6), static_cast<S>(i % 3),
                               i % 3 == 0 ? std::optional<std::string>("F" + std::to_string(i % 7)) : std::nullopt));
    if (i % 89 == 0) contacts.back().start.reset(), contacts.back().end.reset();
  }
  ContactRefs refs;
  for (const auto& c : contacts) refs.push_back(&c);
  const auto result = stitch_partition(refs, 4 * 3600);
  EXPECT_EQ(result.contacts_seen, contacts.size());
  std::uint64_t counted = 0;
  std::map<std::string, std::uint64_t> last_number;
  for (const auto& e : result.episodes) {
    ASSERT_GT(e.contact_count, 0u);
    ASSERT_FALSE(e.person_id.empty());
    counted += e.contact_count;
    EXPECT_EQ(e.sources.size(), e.contact_count);
    // A person not yet in the map starts from zero, so the first episode must be number 1. The
    // second one of "P12" must then be "P12-2"; a gap or a repeated number fails.
    const std::uint64_t k = ++last_number[e.person_id.str()];
    EXPECT_EQ(e.episode_id, e.person_id.str() + "-" + std::to_string(k));
  }
  // Together the episode counts have to account for all 70000 contacts, dateless ones included.
  EXPECT_EQ(counted, contacts.size());
  EXPECT_EQ(last_number.size(), 997u);
}

}  // namespace
}  // namespace korvane::lpr
