/*
 * Runs the register readers over small tables spelled out in the tests and compares the records,
 * counts and error texts that come back with expected ones. The BEF reader is tried in three
 * forms: one returns a list, one hands records singly to a callback, and one hands them over in
 * pieces through CollectedPieces. The returned list is the yardstick for the other two, after the
 * first test has checked it against known rows. The fixture sets the scan's thread variable before
 * a test body runs, so file order has to hold under parallel reading.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "fake_sas_source.h"
#include "registers/calendar.h"
#include "registers/read_errors.h"
#include "registers/register_readers.h"
#include "registers/text_index.h"

namespace korvane::registers {
namespace {

using C = SasCell;
using testing::FakeSasSource;

class ReadingPathTest : public ::testing::Test {
 protected:
  // The last argument makes setenv replace a value already in the environment, so the tests run
  // with 4 whatever the shell had set.
  void SetUp() override { ::setenv("TAMSEL_SAS_PARALLEL_THREADS", "4", 1); }
  void TearDown() override { ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS"); }
};

TEST_F(ReadingPathTest, BefRecordsComeOutInFileOrder) {
  std::vector<std::vector<SasCell>> rows;
  std::vector<std::string> ids;
  // The blanks around the number must be gone from the record: " 100007 " in the file is expected
  // as "100007" below.
  for (int i = 0; i < 1000; ++i) ids.push_back(" " + std::to_string(100000 + i) + " ");
  for (int i = 0; i < 1000; ++i) rows.push_back({C::of_text(ids[i]), C::float64(i % 2 + 1)});
  rows.push_back({C::of_text("   "), C::float64(1)});  // no identifier: dropped, not skipped
  FakeSasSource source({"PNR", "KOEN"}, rows);
  const auto records = read_bef_sas(source, {});
  ASSERT_TRUE(records) << records.error().to_string();
  // 1001 rows go in and 1000 records come out; the row with the blank identifier is the
  // difference.
  ASSERT_EQ(records->size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ((*records)[i].person_id, std::to_string(100000 + i));
    EXPECT_EQ((*records)[i].sex, i % 2 + 1);
  }
  // The set holds the trimmed identifier while the file holds " 100007 ", so the filter has to
  // compare after trimming.
  const PersonSet persons{"100007"};
  const auto kept = read_bef_sas(source, {.persons = &persons});
  ASSERT_EQ(kept->size(), 1u);
}

TEST_F(ReadingPathTest, BefConsumerGetsTheRecordsInFileOrder) {
  // The rows come from several threads in a scrambled order; the consumer
  // gets the same records, in the same order, as the returned list holds.
  std::vector<std::vector<SasCell>> rows;
  std::vector<std::string> ids, mothers;
  for (int i = 0; i < 3000; ++i) {
    ids.push_back(" " + std::to_string(100000 + i) + " ");
    // Mothers come in three forms. Row 1 has "M1", row 5 an empty text and row 8 a missing cell;
    // where both rules apply, as in row 20, the missing cell wins because the row is built from
    // the i % 4 test first.
    mothers.push_back(i % 5 == 0 ? "" : "M" + std::to_string(i));
  }
  for (int i = 0; i < 3000; ++i) {
    rows.push_back({C::of_text(ids[i]), C::float64(i % 2 + 1), C::float64(i % 9),
                    i % 4 == 0 ? C::missing() : C::of_text(mothers[i])});
  }
  FakeSasSource source({"PNR", "KOEN", "ALDER", "MOR_ID"}, rows);
  PersonSet every_third;
  // Keeps 1000 of the 3000 persons: 100000, 100003 and so on up to 102997.
  for (int i = 0; i < 3000; i += 3) every_third.insert(std::to_string(100000 + i));
  struct Case {
    const char* name;
    BefKeepFilter filter;
  };
  const Case cases[] = {
      {"every row", {}},
      {"every third person", {.persons = &every_third}},
      {"ages 2 to 5", {.reference_date = *make_date(2020, 1, 1), .min_age = 2, .max_age = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both reads use the same source object, one after the other, so a source must allow being
    // scanned more than once.
    const auto listed = read_bef_sas(source, c.filter);
    ASSERT_TRUE(listed) << listed.error().to_string();
    // With an empty list the comparisons below would pass without comparing a single record.
    ASSERT_FALSE(listed->empty());
    std::vector<BefRecord> consumed;
    // The callback appends without a lock, so this relies on the reader calling it from one thread
    // at a time. It is passed by pointer and has to stay alive until the read returns.
    const std::function<void(BefRecord&&)> consumer = [&](BefRecord&& r) { consumed.push_back(std::move(r)); };
    const auto streamed = read_bef_sas(source, c.filter, {}, &consumer);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    // With a consumer the result only tells success or failure; the records themselves have gone
    // to the callback.
    EXPECT_TRUE(streamed->empty());
    ASSERT_EQ(consumed.size(), listed->size());
    for (std::size_t i = 0; i < consumed.size(); ++i) ASSERT_EQ(consumed[i], (*listed)[i]) << "record " << i;
    // All identifiers have six digits, so text order equals number order. The strict comparison
    // also catches a record delivered twice.
    for (std::size_t i = 1; i < consumed.size(); ++i) ASSERT_LT(consumed[i - 1].person_id, consumed[i].person_id);
  }
}

// Collects the pieces as they are handed over, checking that each comes
// whole and with its identifier's number.
class CollectedPieces final : public BefPieceConsumer {
 public:
  CollectedPieces(std::size_t per_piece, const TextIndex* index)
      : per_piece_(per_piece), index_(index), slots_(bef_piece_slots()) {}
  // Stores the record in the vector of its slot, without a lock, so a slot must be filled by one
  // thread at a time.
  void record(std::size_t slot, BefRecord& record, std::uint32_t number) override {
    // The lookup has to come before the move below, which takes the identifier out of the record.
    // Without an index the expected number is kAbsent.
    const std::uint32_t want = index_ ? index_->find(record.person_id) : TextIndex::kAbsent;
    if (number != want) ++wrong_numbers;
    slots_.at(slot).push_back(std::move(record));
  }
  // Ends a window: the first `count` slots are joined in slot order, which must be file order, and
  // no record() call may run meanwhile.
  void take_pieces(std::size_t count) override {
    ++windows;
    for (std::size_t slot = 0; slot < count; ++slot) {
      // Every piece but the file's last is full.
      if (slots_[slot].size() != per_piece_) ++short_pieces;
      for (auto& r : slots_[slot]) records.push_back(std::move(r));
      // Empties the slot for the next window. Otherwise the moved-from records would be handed
      // over again and the piece size would no longer match.
      slots_[slot].clear();
    }
  }
  // Tells the reader how many records to put in a piece; take_pieces() checks the sizes against
  // the same number.
  std::size_t sas_piece_records() const override { return per_piece_; }

  std::vector<BefRecord> records;
  std::size_t windows = 0, short_pieces = 0, wrong_numbers = 0;

 private:
  std::size_t per_piece_;
  // Not owned and may be null; the index has to outlive the collector.
  const TextIndex* index_;
  std::vector<std::vector<BefRecord>> slots_;
};

TEST_F(ReadingPathTest, BefPiecesFollowFileOrderWhateverTheirSize) {
  std::vector<std::vector<SasCell>> rows;
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(std::to_string(100000 + i));
  for (int i = 0; i < 2000; ++i) rows.push_back({C::of_text(ids[i]), C::float64(i % 2 + 1), C::float64(i % 9)});
  FakeSasSource source({"PNR", "KOEN", "ALDER"}, rows);
  PersonSet every_third;
  for (int i = 0; i < 2000; i += 3) every_third.insert(ids[i]);
  // The views point into the strings of every_third, so the set must stay alive and unchanged
  // while they are used. Taking them from a set also gives of_distinct the distinct texts its name
  // asks for.
  std::vector<std::string_view> views(every_third.begin(), every_third.end());
  const TextIndex index = TextIndex::of_distinct(views);
  // The identifiers in the table are all digits, so this text matches no row.
  const PersonSet nobody{"none"};
  struct Case {
    const char* name;
    BefKeepFilter filter;
    std::size_t per_piece;
  };
  // The sizes give different endings. 2000 records in sevens make 285 full pieces and one of 5;
  // 667 persons in fifties make 13 full pieces and one of 17; pieces of one leave no short piece;
  // and 100000 exceeds the table, so everything fits in one short piece.
  const Case cases[] = {
      {"every row, pieces of one", {}, 1},
      {"every row, pieces of seven", {}, 7},
      {"every third person by the flat table, pieces of 50", {.persons = &every_third, .person_index = &index}, 50},
      {"ages 2 to 5, one piece", {.reference_date = *make_date(2020, 1, 1), .min_age = 2, .max_age = 5}, 100000},
      {"nobody kept", {.persons = &nobody}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listed = read_bef_sas(source, c.filter);
    ASSERT_TRUE(listed) << listed.error().to_string();
    // A fresh collector for each case starts the counters at zero. Only the flat table case passes
    // an index; in the others every record must arrive with kAbsent.
    CollectedPieces pieces(c.per_piece, c.filter.person_index);
    const auto streamed = read_bef_sas(source, c.filter, {}, pieces);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    ASSERT_EQ(pieces.records.size(), listed->size());
    for (std::size_t i = 0; i < listed->size(); ++i) ASSERT_EQ(pieces.records[i], (*listed)[i]) << "record " << i;
    // At most one rather than exactly one, since the number of kept records can be a multiple of
    // the piece size, or zero.
    EXPECT_LE(pieces.short_pieces, 1u);
    EXPECT_EQ(pieces.wrong_numbers, 0u);
    if (listed->empty()) {
      // When nothing is kept, take_pieces() must not be called at all, not even with a count of
      // zero.
      EXPECT_EQ(pieces.windows, 0u);
    }
  }
}

TEST_F(ReadingPathTest, ErrorTexts) {
  struct Case { const char* name; std::string got; std::string want; };
  // There are no rows, so the errors from this source must come from looking up the columns,
  // before a cell is read.
  FakeSasSource no_person({"X"}, {});
  // Two columns but one cell in the row: reading KOEN asks for index 1, the number named in the
  // expected text.
  FakeSasSource short_rows({"PNR", "KOEN"}, {{C::of_text("1")}});
  // PARITET is the thirteenth column, index 12, and the row has only two cells. The expected error
  // names 12 rather than 2, so the filler columns A to J are not what fails.
  FakeSasSource mfr_short({"PNR", "YEAR", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "PARITET"},
                          {{C::of_text("1"), C::int32(2015)}});
  FakeSasSource broken({"PNR"}, {{C::of_text("1")}});
  // The scan itself reports this text, which must appear unchanged as the innermost source in the
  // DOD error.
  broken.fail_with_ = "E";
  FakeSasSource lpr_short({"PNR", "RECNUM", "D_AMBDTO"}, {{C::of_text("1")}});
  FakeSasSource pop_missing({"x"}, {});
  // CPR_POP1 is present, so the lookup gets past the person column and fails on CPR_POP2, whose
  // error is wrapped in fewer layers than that of the person column.
  FakeSasSource pop_missing_relative({"CPR_POP1", "SLAEGT_TYPE"}, {});
  // The reads run while this array is being built, so the sources above must be fully set up by
  // then. The texts are compared whole, from the outer register error to the innermost cause, so a
  // change of wording in any layer shows up here.
  const Case cases[] = {
      {"bef map", read_bef_sas(no_person, {}).error().to_string(),
       "io error in register 'BEF', field 'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', "
       "field 'sas7bdat' (invalid SAS reader configuration: missing column in register 'BEF', field 'PNR / "
       "PERSON_ID / CPR'))"},
      {"mfr map", read_mfr_sas(no_person, "mfr.sas7bdat", {}).error().to_string(),
       "io error in register 'MFR', field 'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', "
       "field 'sas7bdat' (invalid SAS reader configuration: missing column in register 'MFR', field 'PNR / "
       "PERSON_ID / CPR_BARN'))"},
      {"relation person", read_relations_sas(no_person, false).error().to_string(),
       "io error in register 'POPULATION_RELATION', field 'decoder_fatal' (kind=decoder_fatal source=io error in "
       "register 'unknown', field 'sas7bdat' (invalid SAS reader configuration: missing column in register "
       "'POPULATION_RELATION', field 'CPR_POP1'))"},
      {"relation relative", read_relations_sas(pop_missing_relative, false).error().to_string(),
       "io error in register 'POPULATION_RELATION', field 'decoder_fatal' (kind=decoder_fatal source=missing column "
       "in register 'POPULATION_RELATION', field 'CPR_POP2')"},
      {"bef short row", read_bef_sas(short_rows, {}).error().to_string(),
       "io error in register 'BEF', field 'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', "
       "field 'sas7bdat' (invalid SAS reader configuration: io error in register 'BEF', field 'sas_read' "
       "(kind=sas_read register=BEF source=invalid SAS reader configuration: BEF fatal decode error: io error in "
       "register 'unknown', field 'sas7bdat' (invalid SAS metadata: column index 1 out of bounds))))"},
      {"mfr short row", read_mfr_sas(mfr_short, "mfr.sas7bdat", {}).error().to_string(),
       "io error in register 'MFR', field 'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', "
       "field 'sas7bdat' (invalid SAS reader configuration: io error in register 'MFR', field 'sas_read' "
       "(kind=sas_read register=MFR source=invalid SAS reader configuration: MFR fatal decode error: io error in "
       "register 'unknown', field 'sas7bdat' (invalid SAS reader configuration: io error in register 'MFR', field "
       "'sas_read' (kind=sas_read register=MFR source=invalid SAS metadata: column index 12 out of bounds)))))"},
      {"scan failure", read_dod_sas(broken, nullptr).error().to_string(),
       "io error in register 'DOD', field 'decoder_fatal' (kind=decoder_fatal source=io error in register 'unknown', "
       "field 'sas7bdat' (invalid SAS reader configuration: io error in register 'DOD', field 'sas_read' "
       "(kind=sas_read register=DOD source=E)))"},
      {"lpr decode error", read_lpr2_visits_sas(lpr_short, "bes.sas7bdat", nullptr).error().to_string(),
       "io error in register 'unknown', field 'sas7bdat' (invalid SAS reader configuration: LPR2_BES decode error: "
       "io error in register 'unknown', field 'sas7bdat' (invalid SAS metadata: column index 1 out of bounds))"},
      {"population map", read_population_table_sas(pop_missing).error().to_string(),
       "io error in register 'POPULATION_TABLE', field 'decoder_fatal' (kind=decoder_fatal source=io error in "
       "register 'unknown', field 'sas7bdat' (invalid SAS reader configuration: missing column in register "
       "'POPULATION_TABLE', field 'CPR / cpr / PNR / pnr / CPRNUMMER / cprnummer / CPR_NUMMER / cpr_nummer / "
       "PERSON_ID / person_id'))"},
      {"txt extension", read_population_table("d/pop.txt").error().to_string(),
       "invalid configuration in register 'POPULATION_TABLE', field 'build.register_source_path' (d/pop.txt: "
       "unsupported extension `txt` (expected .sas7bdat, .csv, or .parquet))"},
      {"csv population", read_population_table("d/pop.csv").error().to_string(),
       "invalid configuration in register 'POPULATION_TABLE', field 'POPULATION_TABLE' (CSV shard scanning not yet "
       "implemented for d/pop.csv)"},
      {"csv dod", read_dod_file("d/dod.csv").error().to_string(),
       "invalid configuration in register 'DOD', field 'DOD' (CSV scanning not yet implemented for d/dod.csv)"},
      {"sink error", converted_sink_error("BEF", kParquetSinkPoisoned).to_string(),
       "io error in register 'unknown', field 'sas7bdat' (invalid SAS reader configuration: invalid configuration "
       "in register 'BEF', field 'parquet_sink_poisoned' (unordered record sink mutex poisoned))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST_F(ReadingPathTest, PopulationShardsAndRelations) {
  std::vector<std::vector<SasCell>> rows;
  for (int i = 0; i < 300; ++i) rows.push_back({C::of_text(" 42 ")});
  rows.push_back({C::missing()});
  rows.push_back({C::of_text("  ")});
  // The column name is in lower case and ends in a blank, and must still be recognised as the
  // person column.
  FakeSasSource source({"cpr_nummer "}, rows);
  const auto shards = read_population_table_sas(source);
  ASSERT_TRUE(shards);
  // The list has 256 entries even though the table has only one distinct person; shards without
  // rows are still present.
  ASSERT_EQ(shards->size(), 256u);
  std::uint64_t total = 0, missing = 0;
  PersonSet all;
  for (const auto& s : *shards) {
    total += s.total_rows;
    missing += s.missing_persons;
    all.insert(s.person_ids.begin(), s.person_ids.end());
  }
  // 300 rows with a person, one missing cell and one blank text: all 302 count as rows, and the
  // last two also count as missing persons.
  EXPECT_EQ(total, 302u);
  EXPECT_EQ(missing, 2u);
  EXPECT_EQ(all, PersonSet{"42"});  // trimmed, whichever shards the rows went to

  // The middle row has a blank relative and is dropped, so three rows give two relations, still in
  // file order: type 1 becomes Mother and type 3 Sibling.
  FakeSasSource rel({"CPR_POP1", "CPR_POP2", "SLAEGT_TYPE"},
                    {{C::of_text("a"), C::of_text("m"), C::int32(1)},
                     {C::of_text("a"), C::of_text(" "), C::int32(2)},
                     {C::of_text("a"), C::of_text("s"), C::int32(3)}});
  const auto relations = read_relations_sas(rel, false);
  ASSERT_TRUE(relations);
  ASSERT_EQ(relations->size(), 2u);
  EXPECT_EQ((*relations)[0].kind, RelationKind::Mother);
  EXPECT_EQ((*relations)[1].kind, RelationKind::Sibling);
}

TEST_F(ReadingPathTest, VitalAndLprReads) {
  // Day 0 is a valid SAS date, 1 January 1960, and must not be taken for a missing one. The age
  // "3,5" has a decimal comma and is cut to 3, not rounded to 4.
  FakeSasSource dod({"PNR", "DODDATO", "ALDER_HAEND"},
                    {{C::of_text(" 7 "), C::float64(0), C::of_text("3,5")}, {C::missing(), C::float64(1), C::missing()},
                     {C::of_text("8"), C::missing(), C::missing()}});
  const PersonSet only7{"7"};
  const auto deaths = read_dod_sas(dod, &only7);
  ASSERT_TRUE(deaths);
  ASSERT_EQ(deaths->size(), 1u);
  EXPECT_EQ((*deaths)[0].person_id, "7");
  EXPECT_EQ((*deaths)[0].age_at_death, 3);
  // A pointer to an empty set is still a filter and keeps nobody; it must not be read as having no
  // filter.
  const PersonSet none;
  EXPECT_TRUE(read_dod_sas(dod, &none)->empty());

  // SAS datetimes count seconds from the start of 1960, so 86400 is exactly one day later. "k1"
  // differs from the wanted "K1" only in case and must not match.
  FakeSasSource kontakt({"DW_EK_KONTAKT", "KONT_STARTTIDSPUNKT"},
                        {{C::of_text("K1"), C::float64(86400)}, {C::of_text("k1"), C::missing()},
                         {C::of_text("K3"), C::missing()}});
  const std::vector<std::string> wanted{"K1", "K2"};
  StripedCount unmatched;
  const auto contacts = read_lpr3_kontakt_sas(kontakt, {&wanted, &unmatched});
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 1u);
  EXPECT_EQ(format_datetime(*(*contacts)[0].start_timestamp), "1960-01-02T00:00:00");
  // The count is of rows that match no wanted key, here "k1" and "K3". The wanted key "K2", which
  // no row has, adds nothing.
  EXPECT_EQ(unmatched.load(), 2u);
}

TEST_F(ReadingPathTest, SkipBudgetIsCheckedAfterTheScan) {
  // No decoder of these registers produces a skippable error today; the
  // budget still holds for every read and its text is the register's.
  EXPECT_EQ(budget_error("MFR", {2, 101}).to_string(),
            "invalid configuration in register 'MFR', field 'MFR' (too many skipped rows: 2 out of 101 (1.98%))");
}

}  // namespace
}  // namespace korvane::registers
