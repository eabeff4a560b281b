// The flat look-ups of the patient-register reads: the text index, the
// ordered look-ups from a cursor (which must answer as the index in any order
// of the texts asked for), the indexed event keep filter (which must keep
// exactly what the set and map keep), the LPR3 contact id look-ups (which
// must answer as the sorted list and the set), and the LPR2 diagnosis join
// counted from many threads, with its rows in order or not.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "registers/keep_filters.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/text_index.h"

namespace korvane::registers {
namespace {

Date d(int y, unsigned m, unsigned day) { return *make_date(y, m, day); }

TEST(TextIndex, NumbersDistinctTextsInInsertionOrderThroughGrowth) {
  std::vector<std::string> texts;
  for (int i = 0; i < 5000; ++i) texts.push_back("P" + std::to_string(i * 7919));
  texts.push_back("");
  texts.push_back("a-text-longer-than-sixteen-bytes");
  TextIndex index;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto [id, fresh] = index.insert(texts[i]);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(id, i);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto [id, fresh] = index.insert(texts[i]);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(id, i);
    EXPECT_EQ(index.find(texts[i]), i);
    EXPECT_EQ(index.text(static_cast<std::uint32_t>(i)), texts[i]);
  }
  EXPECT_EQ(index.size(), texts.size());
  for (const char* absent : {"P1", "P7918 ", "a-text-longer-than-sixteen-byte", "p0"}) {
    EXPECT_FALSE(index.contains(absent)) << absent;
  }
  EXPECT_FALSE(TextIndex().contains("x"));
}

// The presence filter never turns away a text of its index (the join would
// lose rows) and lets few absent texts through, at any index size.
TEST(TextPresenceFilter, PassesEveryIndexedTextAndFewOthers) {
  for (const int n : {0, 1, 100, 20000, 300000}) {
    TextIndex index;
    for (int i = 0; i < n; ++i) index.insert("RECNUM" + std::to_string(i * 3));
    const TextPresenceFilter filter(index);
    for (int i = 0; i < n; ++i) {
      const std::string text = "RECNUM" + std::to_string(i * 3);
      ASSERT_TRUE(filter.may_contain(text_index_hash(text))) << n << " " << text;
    }
    int passed = 0;
    constexpr int kAbsent = 100000;
    for (int i = 0; i < kAbsent; ++i) {
      passed += filter.may_contain(text_index_hash("RECNUM" + std::to_string(i * 3 + 1))) ? 1 : 0;
    }
    EXPECT_LT(passed, kAbsent / 20) << n;
  }
  EXPECT_FALSE(TextPresenceFilter().may_contain(text_index_hash("x")));
}

TEST(TextIndex, DistinctTextsBuiltOnThePoolAreNumberedByPosition) {
  // Large enough for the table to take the huge-page memory.
  std::vector<std::string> texts;
  for (int i = 0; i < 300000; ++i) texts.push_back("P" + std::to_string(1000000000 + i * 7));
  texts.push_back("");
  texts.push_back("a-text-longer-than-nineteen-bytes");
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    std::vector<std::string_view> views(texts.begin(), texts.end());
    TextIndex index;
    arena.execute([&] { index = TextIndex::of_distinct(std::move(views)); });
    ASSERT_EQ(index.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(index.find(texts[i]), i) << texts[i];
      ASSERT_EQ(index.text(static_cast<std::uint32_t>(i)), texts[i]);
    }
    for (const char* absent : {"P1000000001", "P999999993", "a-text-longer-than-nineteen-byte", " "}) {
      EXPECT_FALSE(index.contains(absent)) << absent;
    }
    // The presence filter of an index built side by side passes every text.
    const TextPresenceFilter filter(index);
    for (const auto& text : texts) ASSERT_TRUE(filter.may_contain(text_index_hash(text))) << text;
  }
  EXPECT_FALSE(TextIndex::of_distinct({}).contains(""));
}

TEST(OrderedTextIndex, AnswersAsTheIndexInAnyOrderOfLookUps) {
  using namespace std::string_literals;
  // Texts around the 19 bytes the index keeps in its slots and the 24 bytes
  // held in each ordered entry, prefixes of each other, NUL bytes and bytes
  // above 127, and many short ones.
  std::vector<std::string> texts = {"",
                                    "a",
                                    "a\0"s,
                                    "ab",
                                    "0123456789abcdef",
                                    "0123456789abcdef\0"s,
                                    "0123456789abcdefg",
                                    "0123456789abcdefgh",
                                    "0123456789abcdefh",
                                    "\xc3\xa6",
                                    "0123456789abcdefghi",
                                    "0123456789abcdefghijklmn",
                                    "0123456789abcdefghijklmnop",
                                    "0123456789abcdefghijklmnoq",
                                    "\xc3\xa6\xc3\xb8\xc3\xa5 longer than sixteen bytes"};
  for (int i = 0; i < 4000; ++i) texts.push_back("2010" + std::to_string(1000000 + i * 37));
  // Texts the index keeps in its slots (up to 19 bytes) are inserted from
  // copies that die at once: only the longer ones must outlive it.
  TextIndex index;
  for (const auto& t : texts) index.insert(t.size() > 19 ? std::string_view(t) : std::string_view(std::string(t)));
  const OrderedTextIndex ordered(index);
  EXPECT_EQ(ordered.size(), index.size());

  std::vector<std::string> probes = texts;
  for (const char* other : {"0123456789abcde", "0123456789abcdefa", "0123456789abcdefgi", "0123456789abcdefghij",
                            "0123456789abcdefghijklmno", "0123456789abcdefghijklmnopq", "a\x01", "b", "\xff",
                            "20101000001", "2010"}) {
    probes.push_back(other);
  }
  for (int i = 0; i < 4000; ++i) probes.push_back("2010" + std::to_string(1000000 + i * 37 + 5));
  std::vector<std::string> sorted = probes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> repeated;  // every text three times, in order
  for (const auto& p : sorted) repeated.insert(repeated.end(), 3, p);
  std::vector<std::string> shuffled = probes;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<std::string> runs;  // ordered runs that start over, as pages read by one thread
  for (std::size_t start : {std::size_t{3000}, std::size_t{0}, std::size_t{6000}, std::size_t{100}}) {
    for (std::size_t i = start; i < std::min(sorted.size(), start + 1500); ++i) runs.push_back(sorted[i]);
  }
  std::vector<std::string> descending(sorted.rbegin(), sorted.rend());

  struct Case {
    const char* name;
    const std::vector<std::string>* order;
    bool out_of_order;
  };
  for (const Case& c : {Case{"sorted", &sorted, false}, Case{"repeated", &repeated, false},
                        Case{"runs", &runs, false}, Case{"shuffled", &shuffled, true},
                        Case{"descending", &descending, true}}) {
    OrderedTextIndex::Cursor cursor;
    for (const auto& p : *c.order) {
      ASSERT_EQ(ordered.find(index, p, cursor), index.find(p)) << c.name << ": \"" << p << '"';
    }
    EXPECT_EQ(OrderedTextIndex::out_of_order(cursor), c.out_of_order) << c.name;
  }

  const TextIndex none;
  const OrderedTextIndex empty(none);
  OrderedTextIndex::Cursor cursor;
  EXPECT_EQ(empty.find(none, "", cursor), TextIndex::kAbsent);
  EXPECT_EQ(empty.find(none, "a", cursor), TextIndex::kAbsent);
}

TEST(EventPersonIndex, KeepsWhatTheSetAndMapKeep) {
  const PersonSet persons{"0101", "0202", "0303"};
  const PersonSet none;
  const BirthDateMap births{{"0101", d(2010, 1, 1)}, {"0202", d(2000, 6, 15)}, {"9999", d(2015, 1, 1)}};
  const std::vector<std::string> people{"0101", "0202", "0303", "9999", "", "  ", "0101 ", "4444"};
  const std::vector<std::optional<Date>> dates{std::nullopt, d(2012, 5, 1), d(2020, 1, 1), d(1999, 1, 1)};
  struct Case {
    const char* name;
    EventKeepFilter filter;
  };
  const Case cases[] = {
      {"persons only", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, &persons, nullptr}},
      {"persons and ages", {std::nullopt, std::nullopt, 0, 5, &persons, &births}},
      {"births without persons", {std::nullopt, std::nullopt, 1, 10, nullptr, &births}},
      {"years and ages", {2005, 2019, std::nullopt, 3, &persons, &births}},
      {"empty person set", {std::nullopt, std::nullopt, 0, 5, &none, &births}},
  };
  for (const auto& c : cases) {
    const EventPersonIndex index = EventPersonIndex::build(c.filter.persons, c.filter.birth_dates);
    EventKeepFilter indexed = c.filter;
    indexed.index = &index;
    for (const auto& p : people) {
      EXPECT_EQ(keep_event_person(indexed, p), keep_event_person(c.filter, p)) << c.name << " " << p;
      for (const auto& d : dates) {
        EXPECT_EQ(keep_event_record(indexed, p, d), keep_event_record(c.filter, p, d)) << c.name << " " << p;
      }
    }
  }
  // A spot check of meaning: 0101 is 2 on 2012-05-01 and 10 on 2020-01-01.
  const EventKeepFilter ages{std::nullopt, std::nullopt, 0, 5, &persons, &births};
  const EventPersonIndex index = EventPersonIndex::build(&persons, &births);
  EventKeepFilter indexed = ages;
  indexed.index = &index;
  EXPECT_TRUE(keep_event_record(indexed, "0101", d(2012, 5, 1)));
  EXPECT_FALSE(keep_event_record(indexed, "0101", d(2020, 1, 1)));
  EXPECT_FALSE(keep_event_record(indexed, "9999", d(2016, 1, 1)));
}

// Each thread remembers the person it last looked up in an index: the
// answer must stay that of the index asked, whatever was asked before.
TEST(EventPersonIndex, RepeatedPersonsAnswerAsTheirIndex) {
  const std::string long_id(40, '7');  // beyond what a thread remembers
  const std::string long_other = std::string(39, '7') + "8";
  const PersonSet first{"0101", "0202", long_id};
  const PersonSet second{"0202", "0303", long_other};
  const std::vector<std::string> rows{"0101", "0101", "0202", "0202", "0303", "0303", long_id,
                                      long_id, long_other, "0101", "", "0101", "010", "01011"};
  const auto answers = [&](const EventPersonIndex& index, const PersonSet& persons) {
    std::vector<bool> out;
    for (const auto& p : rows) {
      const std::uint32_t id = index.find(p);
      out.push_back(id != TextIndex::kAbsent && index.in_set[id]);
      EXPECT_EQ(out.back(), persons.contains(p)) << p;
    }
    return out;
  };
  const EventPersonIndex a = EventPersonIndex::build(&first, nullptr);
  const EventPersonIndex b = EventPersonIndex::build(&second, nullptr);
  EXPECT_NE(a.generation, b.generation);
  // Runs of one person, then the same rows through the other index, then
  // the two asked in turn row by row.
  answers(a, first);
  answers(b, second);
  for (const auto& p : rows) {
    EXPECT_EQ(a.find(p) != TextIndex::kAbsent, first.contains(p)) << p;
    EXPECT_EQ(b.find(p) != TextIndex::kAbsent, second.contains(p)) << p;
  }
  // An index rebuilt in the same place over other persons.
  std::optional<EventPersonIndex> slot(EventPersonIndex::build(&first, nullptr));
  EXPECT_NE(slot->find("0101"), TextIndex::kAbsent);
  slot.emplace(EventPersonIndex::build(&second, nullptr));
  EXPECT_EQ(slot->find("0101"), TextIndex::kAbsent);
  // A moved index answers as it did.
  EventPersonIndex moved = EventPersonIndex::build(&first, nullptr);
  EXPECT_NE(moved.find("0101"), TextIndex::kAbsent);
  EventPersonIndex target = std::move(moved);
  EXPECT_NE(target.find("0101"), TextIndex::kAbsent);
  EXPECT_EQ(target.find("0303"), TextIndex::kAbsent);
  // Several threads asking the two indexes at once.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string& p = rows[static_cast<std::size_t>(i / (1 + t)) % rows.size()];
        const EventPersonIndex& index = (i + t) % 3 == 0 ? b : a;
        const PersonSet& persons = &index == &a ? first : second;
        if ((index.find(p) != TextIndex::kAbsent) != persons.contains(p)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Lpr3ContactLookups, AnswerAsTheSortedListAndTheSet) {
  // Many ids, so the index and its presence filter span more than a block;
  // short and long (beyond the inline bytes) ids, a blank one and non-ASCII.
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back("K" + std::to_string(i * 104729));
  ids.push_back("");
  ids.push_back("a-contact-id-longer-than-the-inline-bytes-1");
  ids.push_back("a-contact-id-longer-than-the-inline-bytes-2");
  ids.push_back("K9\xC3\x98");
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const Lpr3ContactIdSet set(ids.begin(), ids.end());

  std::vector<std::string> probes = ids;
  for (const char* other : {"k0", "K0 ", " K0", "K1", "a-contact-id-longer-than-the-inline-bytes-3",
                            "a-contact-id-longer-than-the-inline-bytes-", "K9\xC3", "K9\xC3\x98\xC3\x98", " "}) {
    probes.push_back(other);
  }
  for (int i = 0; i < 3000; ++i) probes.push_back("K" + std::to_string(i * 104729 + 1));

  const TextLookup lookup(std::vector<std::string_view>(ids.begin(), ids.end()));
  const Lpr3WantedContactIds wanted(set);
  StripedCount listed_unmatched;
  StripedCount indexed_unmatched;
  const WantedContacts listed{&ids, &listed_unmatched};
  const WantedContacts indexed{&ids, &indexed_unmatched, &lookup};
  std::uint64_t absent = 0;
  for (const std::string& probe : probes) {
    const bool on_list = std::binary_search(ids.begin(), ids.end(), probe);
    if (!on_list) ++absent;
    EXPECT_EQ(lookup.contains(probe), on_list) << probe;
    EXPECT_EQ(wanted.contains(probe), set.contains(probe)) << probe;
    const Lpr3KontaktRecord row{probe, {}, {}, {}};
    EXPECT_EQ(keep_lpr3_kontakt(listed, row), on_list) << probe;
    EXPECT_EQ(keep_lpr3_kontakt(indexed, row), on_list) << probe;
  }
  EXPECT_EQ(lookup.size(), ids.size());
  EXPECT_EQ(absent, 3009u);
  EXPECT_EQ(indexed_unmatched.load(), absent);
  EXPECT_EQ(listed_unmatched.load(), absent);

  // An empty list keeps every row, whatever the look-up.
  const std::vector<std::string> none;
  const TextLookup empty_lookup(std::vector<std::string_view>{});
  EXPECT_TRUE(keep_lpr3_kontakt({&none, nullptr, &empty_lookup}, {"K0", {}, {}, {}}));
  EXPECT_FALSE(empty_lookup.contains(""));
  EXPECT_FALSE(Lpr3WantedContactIds(Lpr3ContactIdSet{}).contains("K0"));
}

TEST(TextLookup, AnswersFromManyThreadsInAnyOrderAndAfterAMove) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back("2019" + std::to_string(100000000 + i * 3));
  std::vector<std::string> probes;
  for (int i = 0; i < 60000; ++i) probes.push_back("2019" + std::to_string(100000000 + i));
  std::vector<std::string> shuffled = probes;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  TextLookup moved_from(std::vector<std::string_view>(ids.begin(), ids.end()));
  EXPECT_TRUE(moved_from.contains(ids[5]));  // leaves a place on this thread
  const TextLookup lookup(std::move(moved_from));
  EXPECT_EQ(lookup.size(), ids.size());
  // Half the threads ask in order, half in no order, at the same time.
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      const auto& order = t % 2 == 0 ? probes : shuffled;
      for (std::size_t i = static_cast<std::size_t>(t) * 1000; i < order.size(); ++i) {
        const int n = std::stoi(order[i].substr(4)) - 100000000;
        if (lookup.contains(order[i]) != (n % 3 == 0 && n < 60000)) ++wrong;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(lookup.contains("2019"));
}

TEST(Lpr2DiagnosisJoin, CountsAreTheSameFromOneOrManyThreads) {
  std::vector<std::string> admitted_texts;
  for (int i = 0; i < 1000; ++i) admitted_texts.push_back("R" + std::to_string(i));
  TextIndex admitted;
  for (const auto& t : admitted_texts) admitted.insert(t);
  // Rows: every even admitted RECNUM three times, and 500 unknown RECNUMs.
  std::vector<std::string> rows;
  for (int i = 0; i < 1000; i += 2) {
    for (int k = 0; k < 3; ++k) rows.push_back("R" + std::to_string(i));
  }
  for (int i = 0; i < 500; ++i) rows.push_back("X" + std::to_string(i));
  for (const int threads : {1, 8}) {
    Lpr2DiagnosisJoin join(admitted);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < rows.size(); i += static_cast<std::size_t>(threads)) {
          EXPECT_EQ(join.count(rows[i]), rows[i][0] == 'R');
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(join.rows(), 2000u) << threads;
    EXPECT_EQ(join.unmatched(), 500u) << threads;
    EXPECT_EQ(join.admitted_without_rows(), 500u) << threads;
  }
}

TEST(Lpr2DiagnosisJoin, RowsToldApartBeforeDecodingCountAsRowsCountedWholeInAnyOrder) {
  // Admitted: every third of 30,000 RECNUMs (one longer than sixteen bytes).
  std::vector<std::string> admitted_texts;
  for (int i = 0; i < 30000; i += 3) admitted_texts.push_back("2012" + std::to_string(100000000000 + i));
  admitted_texts.push_back("2012-a-recnum-of-more-than-sixteen-bytes");
  TextIndex admitted;
  for (const auto& t : admitted_texts) admitted.insert(t);
  // Rows: each RECNUM once or twice (a diagnosis file in RECNUM order), and
  // the long one; then the same rows shuffled.
  std::vector<std::string> sorted_rows;
  for (int i = 0; i < 30000; ++i) {
    sorted_rows.insert(sorted_rows.end(), 1 + i % 2, "2012" + std::to_string(100000000000 + i));
  }
  sorted_rows.push_back("2012-a-recnum-of-more-than-sixteen-bytes");
  std::vector<std::string> shuffled_rows = sorted_rows;
  std::shuffle(shuffled_rows.begin(), shuffled_rows.end(), std::mt19937(3));
  std::uint64_t admitted_rows = 0;
  for (const auto& r : sorted_rows) admitted_rows += admitted.contains(r) ? 1 : 0;

  for (const auto* rows : {&sorted_rows, &shuffled_rows}) {
    for (const int threads : {1, 4}) {
      Lpr2DiagnosisJoin join(admitted);
      std::atomic<int> wrong{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          // Each thread reads a run of rows: first told apart before
          // decoding, then the rows kept counted whole, as a page is read.
          const std::size_t per = (rows->size() + threads - 1) / threads;
          const std::size_t begin = static_cast<std::size_t>(t) * per;
          const std::size_t end = std::min(rows->size(), begin + per);
          for (std::size_t page = begin; page < end; page += 500) {
            std::vector<std::size_t> kept;
            for (std::size_t i = page; i < std::min(end, page + 500); ++i) {
              const bool unmatched = join.count_if_surely_unmatched((*rows)[i]);
              if (unmatched == admitted.contains((*rows)[i])) ++wrong;
              if (!unmatched) kept.push_back(i);
            }
            for (const std::size_t i : kept) {
              if (!join.count((*rows)[i])) ++wrong;
            }
          }
        });
      }
      for (auto& w : workers) w.join();
      EXPECT_EQ(wrong.load(), 0);
      EXPECT_EQ(join.rows(), sorted_rows.size()) << threads;
      EXPECT_EQ(join.unmatched(), sorted_rows.size() - admitted_rows) << threads;
      EXPECT_EQ(join.admitted_without_rows(), 0u) << threads;
    }
  }
}

}  // namespace
}  // namespace korvane::registers
