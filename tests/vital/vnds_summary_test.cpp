// The migration summary and the unmapped-code counts, in tables of cases.
#include <gtest/gtest.h>

#include "vital/vnds_person_summary.h"
#include "vital/vnds_unmapped_codes.h"
#include "vital_fixtures.h"

namespace korvane::vital {
namespace {

using registers::VndsRecord;

// Builds one event with the fields the fold reads. A null date leaves event_date empty, and
// std::nullopt means a missing code, which the code counts keep apart from an empty string. The
// parsed date is dereferenced at once, so a date given here must be a valid ISO date.
VndsRecord event(std::string person, const char* date, std::optional<std::string> code) {
  VndsRecord r;
  r.person_id = std::move(person);
  if (date) r.event_date = *parse_iso_date(date);
  r.event_code = std::move(code);
  return r;
}

// Flattens a row into one string, so that a single comparison covers the dates, the type and both
// flags and a failure shows the whole row. An absent date or an unset flag prints as "-".
std::string describe(const VndsPersonSummaryRow& r) {
  const auto d = [](const std::optional<Date>& v) { return v ? v->to_string() : std::string("-"); };
  return r.person_id + " " + d(r.last_event_date) + " " + std::string(vnds_event_type_label(r.last_event_type)) + " " +
         d(r.last_immigration) + " " + d(r.last_emigration) + " " + (r.ever_immigrated ? "in" : "-") + " " +
         (r.ever_emigrated ? "out" : "-");
}

// Ties on a date go to the event read later, while an older event read later does not replace a
// newer one: 2012 "I" followed by 2001 "U" keeps 2012 as the last event and still records the 2001
// emigration. An unmapped code moves the last event date but sets neither flag.
TEST(VndsPersonSummary, FoldCases) {
  const std::vector<std::string> in = {"I"}, out = {"U"};
  struct Case {
    const char* name;
    std::vector<VndsRecord> events;
    std::vector<std::string> immigration, emigration;
    std::string expect;
  } cases[] = {
      {"undated only", {event("p", nullptr, "I"), event("p", nullptr, "U")}, in, out, "p - Unknown - - - -"},
      {"same date, immigration last",
       {event("p", "2010-05-01", "U"), event("p", "2010-05-01", "I")}, in, out,
       "p 2010-05-01 Immigration 2010-05-01 2010-05-01 in out"},
      {"same date, emigration last",
       {event("p", "2010-05-01", "I"), event("p", "2010-05-01", "U")}, in, out,
       "p 2010-05-01 Emigration 2010-05-01 2010-05-01 in out"},
      {"unmapped after emigration",
       {event("p", "2010-05-01", "U"), event("p", "2011-01-01", "Z")}, in, out,
       "p 2011-01-01 Unknown - 2010-05-01 - out"},
      {"earlier event later in the list",
       {event("p", "2012-01-01", "I"), event("p", "2001-01-01", "U")}, in, out,
       "p 2012-01-01 Immigration 2012-01-01 2001-01-01 in out"},
      {"case ignored, blanks not", {event("p", "2010-01-01", "u"), event("p", "2009-01-01", " U")}, in, out,
       "p 2010-01-01 Emigration - 2010-01-01 - out"},
      {"code in both lists", {event("p", "2010-01-01", "I")}, {"I"}, {"I"}, "p 2010-01-01 Immigration 2010-01-01 - in -"},
      {"empty code lists", {event("p", "2010-01-01", "I")}, {}, {}, "p 2010-01-01 Unknown - - - -"},
  };
  for (const auto& c : cases) {
    const auto rows = summarize_vnds_persons(group_vnds_events(c.events), c.immigration, c.emigration);
    // Fatal on purpose: the next line indexes rows[0]. The events of each case belong to the one
    // person "p".
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(describe(rows[0]), c.expect) << c.name;
  }
}

TEST(VndsPersonSummary, PersonsInByteOrderAndEventsInReadOrder) {
  // The two events of "b" are not adjacent in the input, and the undated one must still come
  // second in its group.
  const auto grouped = group_vnds_events({event("b", "2010-01-01", "I"), event("ab", nullptr, "U"),
                                          event("a", nullptr, "X"), event("b", nullptr, "U")});
  EXPECT_EQ(grouped.at("b").size(), 2u);
  EXPECT_EQ(grouped.at("b")[1].event_code, "U");
  const auto rows = summarize_vnds_persons(grouped, {"I"}, {"U"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].person_id, "a");
  EXPECT_EQ(rows[1].person_id, "ab");
  EXPECT_EQ(rows[2].person_id, "b");
}

TEST(VndsUnmappedCodes, CountsOrderAndText) {
  std::vector<VndsRecord> events;
  for (int i = 0; i < 3; ++i) events.push_back(event("p" + std::to_string(i), nullptr, std::nullopt));
  // "I" and "U" are mapped and must not appear in the counts. " U" with its blank is unmapped, and
  // "X" and "x" are separate codes.
  for (const char* code : {"X", "X", "C", "a,b", "x", "B", "I", "U", " U", ""}) {
    events.push_back(event("q", "2010-01-01", code));
  }
  const auto counts = count_unmapped_vnds_codes(group_vnds_events(events), {"I"}, {"U"});
  // Highest count first, then byte order among equal counts: the empty code, the blank, capitals,
  // small letters.
  const std::vector<VndsCodeCount> expected = {{"MISSING", 3}, {"X", 2}, {"", 1},  {" U", 1},
                                               {"B", 1},       {"C", 1}, {"a,b", 1}, {"x", 1}};
  EXPECT_EQ(counts, expected);

  testing::ScratchDir dir;
  const auto path = dir / "diagnostics" / "vnds_unmapped_codes.csv";
  ASSERT_TRUE(write_vnds_unmapped_codes(counts, path));
  // The code holding a comma is quoted, and the empty code leaves an empty first field.
  EXPECT_EQ(testing::read_bytes(path), "code,count\nMISSING,3\nX,2\n,1\n U,1\nB,1\nC,1\n\"a,b\",1\nx,1\n");
}

}  // namespace
}  // namespace korvane::vital
