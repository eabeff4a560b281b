// Packed BEF records give back exactly the records put in: present and
// absent fields, empty and non-ASCII texts, extreme numbers and dates, and
// an unpack target reused from a fuller record.
#include <gtest/gtest.h>

#include <limits>

#include "registers/calendar.h"
#include "registers/packed_records.h"

namespace korvane::registers {
namespace {

BefRecord every_field() {
  BefRecord r;
  r.person_id = "0101901234";
  r.sex = 2;
  r.age = 4;
  r.birth_date = *make_date(2016, 2, 29);
  r.civil_status = "U";
  r.municipality = "101";
  r.region = "1084";
  r.household_size = 3;
  r.household_children = 1;
  r.family_size = 3;
  r.family_children = 1;
  r.household_type = 7;
  r.family_type = 5;
  r.family_id = "F000000123";
  r.fm_mark = 9;
  r.spouse_id = "S1";
  r.cohabiting_partner_id = "C1";
  r.mother_id = "M000000001";
  r.father_id = "D000000001";
  r.origin_country = 5100;
  r.ie_type = 1;
  r.citizenship = 5100;
  r.residence_from = *make_date(2016, 3, 1);
  r.civil_status_from = *make_date(1999, 12, 31);
  r.family_position = 2;
  r.cpr_check = "1";
  r.cpr_type = "A";
  r.version = 4;
  return r;
}

TEST(PackedBefRecords, GiveBackWhatWasPut) {
  BefRecord only_person;
  only_person.person_id = "P1";
  BefRecord empty_texts;  // present but empty texts stay present
  empty_texts.person_id = "";
  empty_texts.civil_status = "";
  empty_texts.family_id = "";
  empty_texts.cpr_type = "";
  BefRecord extremes;
  extremes.person_id = "f\xc3\xb8" "dt \xe2\x80\x94 with a text longer than the short-string room";
  extremes.age = std::numeric_limits<std::int32_t>::min();
  extremes.version = std::numeric_limits<std::int32_t>::max();
  extremes.household_size = 0;
  extremes.birth_date = *date_from_epoch_days(-719468);  // 0000-03-01
  extremes.civil_status_from = *make_date(9999, 12, 31);
  extremes.mother_id = std::string(300, 'x');
  BefRecord last_only;  // the highest field alone
  last_only.person_id = "P4";
  last_only.version = 1;

  const std::vector<BefRecord> records = {every_field(), only_person, empty_texts, extremes, last_only, every_field()};
  PackedBefRecords packed;
  for (const auto& r : records) packed.append(r);
  ASSERT_EQ(packed.size(), records.size());
  // One target for all: every field of the previous record must be replaced.
  BefRecord out = every_field();
  for (std::size_t i = 0; i < records.size(); ++i) {
    packed.unpack(i, out);
    EXPECT_EQ(out, records[i]) << "record " << i;
  }
  // Out of order, too.
  packed.unpack(3, out);
  EXPECT_EQ(out, extremes);
  packed.unpack(1, out);
  EXPECT_EQ(out, only_person);
}

TEST(PackedBefRecords, ClearedStoreIsReused) {
  PackedBefRecords packed;
  for (int i = 0; i < 5000; ++i) packed.append(every_field());
  packed.clear();
  EXPECT_TRUE(packed.empty());
  BefRecord r;
  r.person_id = "after";
  r.sex = 1;
  packed.append(r);
  ASSERT_EQ(packed.size(), 1u);
  BefRecord out = every_field();
  packed.unpack(0, out);
  EXPECT_EQ(out, r);
}

}  // namespace
}  // namespace korvane::registers
