// Reading CSV snapshots: header matching, field rules and the keep rule.
#include <gtest/gtest.h>

#include "cohort/bef_reading.h"
#include "cohort_fixtures.h"

namespace korvane::cohort {
namespace {

using namespace korvane::cohort::testing;

// Fixture whose read() writes the text to one fixed file name in the test's own directory and
// parses it straight back, so tests can keep input and expectation together. Without further
// arguments it sets no reference date, no age bounds and no person filter (a null set).
class BefCsv : public TempDir {
 protected:
  std::expected<std::vector<registers::BefRecord>, BefSourceError> read(
      const std::string& text, std::optional<registers::Date> ref = std::nullopt, std::optional<std::int32_t> lo = {},
      std::optional<std::int32_t> hi = {}, const registers::PersonSet* persons = nullptr) {
    write_text(dir_ / "bef2021.csv", text);
    return read_bef_csv(dir_ / "bef2021.csv", ref, lo, hi, persons);
  }
};

TEST_F(BefCsv, HeadersAndFields) {
  auto r = read(
      "CPR,PNR, Person_ID ,KOEN,SAMBO_ID,FOED_DAG,KOM\n"
      " A1 ,X,Y,M,S,2015-06-30, 101\n"
      "A2,X,Y,f,,2015/06/30,\n"
      "A3,X,Y,2.6,,20150630,\n"
      "A4,X,Y,x,,2015-06-30 10:00:00,\n"
      "   ,X,Y,1,,,\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);  // the blank identifier gives no record
  const auto& a = *r;
  EXPECT_EQ(a[0].person_id, "A1");  // the leftmost person header, trimmed value
  EXPECT_EQ(a[0].sex, 1);
  EXPECT_EQ(a[0].cohabiting_partner_id, "S");
  EXPECT_EQ(a[0].municipality, "101");
  EXPECT_EQ(a[0].birth_date, ymd(2015, 6, 30));
  EXPECT_EQ(a[1].sex, 2);
  EXPECT_EQ(a[1].birth_date, ymd(2015, 6, 30));
  EXPECT_FALSE(a[1].municipality);
  // KOEN accepts letters and numbers: "f" became 2 above, and 2.6 gives 3, so a fraction is
  // rounded and not cut off.
  EXPECT_EQ(a[2].sex, 3);
  EXPECT_EQ(a[2].birth_date, ymd(2015, 6, 30));
  // An unreadable sex such as "x" leaves the field unset; the record itself stays.
  EXPECT_FALSE(a[3].sex);
  EXPECT_EQ(a[3].birth_date, ymd(2015, 6, 30));

  // A padded, mixed-case Person_ID serves alone as the person column.
  auto mixed = read(" Person_ID ,KOEN\nB1,2\n");
  ASSERT_TRUE(mixed);
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0].person_id, "B1");

  // ID is no accepted person header, and the error then names PNR.
  auto none = read("ID,KOEN\nB1,2\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "missing required BEF column: PNR");
}

TEST_F(BefCsv, AgeWindowAndUniverse) {
  const registers::PersonSet universe = {"A", "B", "C", "D", "E"};
  auto r = read(
      "PNR,ALDER,FOED_DAG\n"
      "A,5,\n"
      "B,6,\n"
      "C,,2015-06-30\n"
      "D,,\n"
      "Z,1,\n",
      ymd(2021, 6, 29), 0, 5, &universe);
  ASSERT_TRUE(r);
  std::vector<std::string> kept;
  for (const auto& x : *r) kept.push_back(x.person_id);
  // B is 6; C is 5 on 2021-06-29; D has no age at all and passes; Z is not in the universe.
  EXPECT_EQ(kept, (std::vector<std::string>{"A", "C", "D"}));
  // One day later C turns 6, which is over the inclusive upper bound of 5.
  auto next_day = read("PNR,FOED_DAG\nC,2015-06-30\n", ymd(2021, 6, 30), 0, 5, &universe);
  ASSERT_TRUE(next_day);
  EXPECT_TRUE(next_day->empty());
  // An empty set keeps nobody, unlike the null pointer, which filters nobody out.
  const registers::PersonSet empty;
  auto nobody = read("PNR,ALDER\nA,1\n", ymd(2021, 1, 1), 0, 5, &empty);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
}

TEST(BefRows, WrittenOnlyWithBirthDateInDataYears) {
  SnapshotSettings s;
  s.data_start_year = 2010;
  s.data_end_year = 2015;
  registers::BefRecord r;
  r.person_id = "A";
  // No birth date is set yet, so no year can qualify.
  EXPECT_FALSE(writes_cohort_row(r, s));
  // Both end years are inclusive.
  const std::pair<int, bool> cases[] = {{2009, false}, {2010, true}, {2015, true}, {2016, false}};
  for (const auto& [year, written] : cases) {
    r.birth_date = ymd(year, 6, 1);
    EXPECT_EQ(writes_cohort_row(r, s), written) << year;
  }
}

}  // namespace
}  // namespace korvane::cohort
