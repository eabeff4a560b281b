// A Parquet register file larger than one decoding window: the batches are
// streamed and decoded a window at a time, and the records still come in
// file row order, with only the kept rows.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "parquet_fixtures.h"
#include "registers/calendar.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/register_readers.h"
#include "registers/text.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Zero-padded to ten digits, so row 7 gives 0000000007. The identifier can be worked out from the
// row number, which is how the tests tell which row a record came from.
std::string person(std::int64_t row) { return fmt::format("{:010d}", row); }

TEST(ParquetStream, ManyBatchesKeepFileOrderOnAnyThreadCount) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_registers_stream_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The reader batch size is 65536 rows: five full batches and a short one,
  // more than the two batches a one-thread window holds.
  constexpr std::int64_t kRows = 5 * 65536 + 17;
  // The notes column is written first, ahead of the person and the date, and is no field that the
  // checks look at. The reader must find its columns by name, not by position.
  std::vector<std::optional<std::string>> ids, notes;
  std::vector<std::optional<std::int32_t>> dates;
  for (std::int64_t r = 0; r < kRows; ++r) {
    ids.emplace_back(person(r));
    dates.emplace_back(static_cast<std::int32_t>(r % 20000));
    notes.emplace_back(r % 3 == 0 ? std::optional<std::string>() : std::optional<std::string>("unmapped"));
  }
  write_fixture(dir / "dod.parquet", {{"NOTE", utf8(notes)}, {"PNR", utf8(ids)}, {"DODDATO", date32(dates)}});

  // The set holds the persons of rows 0, 7, 14 and so on, so record i of a filtered read must be
  // row i * 7. The step field of the cases carries that factor.
  PersonSet every_seventh;
  for (std::int64_t r = 0; r < kRows; r += 7) every_seventh.insert(person(r));

  struct Case {
    const char* name;
    int threads;
    const PersonSet* persons;
    std::int64_t step;
  };
  const Case cases[] = {{"one thread, all rows", 1, nullptr, 1},
                        {"four threads, all rows", 4, nullptr, 1},
                        {"four threads, every seventh person", 4, &every_seventh, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arena caps how many threads the reader's parallel work can use when it is called through
    // execute. The one-thread case so runs the same file through the smallest window.
    tbb::task_arena arena(c.threads);
    RegisterResult<std::vector<DodDeathRecord>> records = std::vector<DodDeathRecord>();
    arena.execute([&] { records = read_dod_file(dir / "dod.parquet", c.persons); });
    ASSERT_TRUE(records) << records.error().to_string();
    // The division rounds up, because row 0 counts as well: for 327697 rows and step 7 it is
    // 327703 / 7 = 46814, the last kept row being 46813 * 7 = 327691.
    ASSERT_EQ(static_cast<std::int64_t>(records->size()), (kRows + c.step - 1) / c.step);
    for (std::size_t i = 0; i < records->size(); ++i) {
      const std::int64_t row = static_cast<std::int64_t>(i) * c.step;
      ASSERT_EQ((*records)[i].person_id, person(row)) << "record " << i;
      ASSERT_TRUE((*records)[i].death_date);
      // The stored day was row % 20000, so a date that belongs to another row shows up here even
      // where the identifier is right.
      ASSERT_EQ(epoch_days(*(*records)[i].death_date), row % 20000)
          << "record " << i;
    }
  }
  fs::remove_all(dir);
}

TEST(ParquetStream, BefConsumerGetsEveryWindowInFileOrder) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_registers_bef_stream_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Six batches of 65536 rows and a short one: several windows on one thread.
  constexpr std::int64_t kRows = 6 * 65536 + 5;
  std::vector<std::optional<std::string>> ids, families;
  std::vector<std::optional<std::int32_t>> ages, sexes, births;
  std::vector<std::optional<std::int64_t>> wide_ages;
  for (std::int64_t r = 0; r < kRows; ++r) {
    // Rows 0, 1000, 2000 and so on have no person and must give no record. Their row numbers are
    // even, so the filters on odd rows never ask for them.
    ids.emplace_back(r % 1000 == 0 ? std::optional<std::string>() : std::optional<std::string>(person(r)));
    // Some ages are missing: those rows go by the birth date, which gives
    // the same age on 1 January 2020.
    ages.emplace_back(r % 17 == 0 ? std::optional<std::int32_t>() : std::optional<std::int32_t>(r % 11));
    wide_ages.emplace_back(ages.back());
    // A birthday on 1 June of the year 2019 - r % 11 gives the age r % 11 on 1 January 2020. For r
    // % 11 = 3 the birth date is 2016-06-01, and the person is still 3 on that day.
    births.emplace_back(static_cast<std::int32_t>(epoch_days(*make_date(2019 - static_cast<int>(r % 11), 6, 1))));
    sexes.emplace_back(r % 13 == 0 ? std::optional<std::int32_t>() : std::optional<std::int32_t>(1 + r % 2));
    // Rows with the same r / 3 share a family: rows 4 and 5 both get F0000000001, while row 3 has
    // none. Repeated and missing texts thus alternate within every batch.
    families.emplace_back(r % 3 == 0 ? std::optional<std::string>() : std::optional<std::string>("F" + person(r / 3)));
  }
  write_fixture(dir / "bef2020.parquet", {{"PNR", utf8(ids)},
                                          {"ALDER", i32(ages)},
                                          {"FOED_DAG", date32(births)},
                                          {"KOEN", i32(sexes)},
                                          {"FAMILIE_ID", utf8(families)}});
  // The same snapshot with its ages stored as 64-bit integers.
  fs::create_directories(dir / "wide");
  write_fixture(dir / "wide" / "bef2020.parquet", {{"PNR", utf8(ids)},
                                                   {"ALDER", i64(wide_ages)},
                                                   {"FOED_DAG", date32(births)},
                                                   {"KOEN", i32(sexes)},
                                                   {"FAMILIE_ID", utf8(families)}});
  PersonSet odd;
  for (std::int64_t r = 1; r < kRows; r += 2) odd.insert(person(r));
  TextIndex odd_index;
  for (const auto& p : odd) odd_index.insert(p);
  // One way of reading the snapshot: the arena's thread count, the row filter and the number of
  // simultaneous readers. The file defaults to the 32-bit one, so only the 64-bit case names its
  // own. The filters point to the person set and index declared above, which must outlive the
  // loop.
  struct Case {
    const char* name;
    int threads;
    BefKeepFilter filter;
    int readers;  // reading the file at the same time, sharing one decode budget
    fs::path file = "bef2020.parquet";
  };
  const BefKeepFilter young{.reference_date = *make_date(2020, 1, 1), .min_age = 0, .max_age = 5};
  const Case cases[] = {
      {"one thread, ages 0 to 5", 1, young, 1},
      {"four threads, ages 0 to 5", 4, young, 1},
      {"four threads, ages 0 to 5 stored as 64-bit integers", 4, young, 1, fs::path("wide") / "bef2020.parquet"},
      // A missing age is no age 0: those rows are kept by their birth date alone.
      {"four threads, ages 1 to 5", 4, {.reference_date = *make_date(2020, 1, 1), .min_age = 1, .max_age = 5}, 1},
      {"four threads, odd rows", 4, {.persons = &odd}, 1},
      {"four threads, odd rows by the flat table", 4, {.persons = &odd, .person_index = &odd_index}, 1},
      {"three readers at once on four threads, odd rows", 4, {.persons = &odd, .person_index = &odd_index}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.file;
    tbb::task_arena arena(c.threads);
    RegisterResult<std::vector<BefRecord>> listed = std::vector<BefRecord>();
    arena.execute([&] { listed = read_bef_file(file, c.filter); });
    // Each reader thread has its own vector and its own result slot, both sized before the threads
    // start, so no lock is needed between readers. Growing either vector later would move elements
    // that other threads write to.
    std::vector<std::vector<BefRecord>> consumed_by(static_cast<std::size_t>(c.readers));
    std::vector<RegisterResult<void>> streamed_by(static_cast<std::size_t>(c.readers));
    {
      std::vector<std::thread> readers;
      for (std::size_t k = 0; k < consumed_by.size(); ++k) {
        // The index k is captured by value because the loop changes it while earlier threads run.
        // The rest is captured by reference and stays valid, since the threads are joined before
        // this block ends.
        readers.emplace_back([&, k] {
          // All reader threads enter the same arena, so they compete for its slots instead of
          // getting c.threads each.
          arena.execute([&] {
            streamed_by[k] = for_each_bef_record(file, c.filter,
                                                 [&](BefRecord&& r) { consumed_by[k].push_back(std::move(r)); });
          });
        });
      }
      // The threads are joined before the first assertion. A failing ASSERT returns from the test,
      // and destroying a thread that is still joinable would end the process.
      for (auto& t : readers) t.join();
    }
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_GT(listed->size(), 65536u);
    // Readers from 1 up exist only in the case with three readers; reader 0 is checked after this
    // loop in every case. All must match the list that read_bef_file gave for the same filter.
    for (std::size_t k = 1; k < consumed_by.size(); ++k) {
      ASSERT_TRUE(streamed_by[k]) << streamed_by[k].error().to_string();
      ASSERT_EQ(consumed_by[k].size(), listed->size()) << "reader " << k;
      for (std::size_t i = 0; i < consumed_by[k].size(); ++i) {
        ASSERT_EQ(consumed_by[k][i], (*listed)[i]) << "reader " << k << ", record " << i;
      }
    }
    const std::vector<BefRecord>& consumed = consumed_by[0];
    ASSERT_TRUE(streamed_by[0]) << streamed_by[0].error().to_string();
    ASSERT_EQ(consumed.size(), listed->size());
    for (std::size_t i = 0; i < consumed.size(); ++i) ASSERT_EQ(consumed[i], (*listed)[i]) << "record " << i;
    // The kept rows, in file order, with their own cells.
    std::size_t i = 0;
    // Walks the source rows again and works out from the row number alone which were to be kept; i
    // moves on only for those. This catches an error that both reading functions share, which
    // comparing them with each other would not.
    for (std::int64_t r = 0; r < kRows; ++r) {
      if (!ids[r]) continue;
      // The person set has to be tested first: the filters with persons set no age limits, so
      // reading min_age there would dereference an empty optional.
      const bool keep = c.filter.persons ? r % 2 == 1 : r % 11 >= *c.filter.min_age && r % 11 <= *c.filter.max_age;
      if (!keep) continue;
      ASSERT_LT(i, consumed.size());
      ASSERT_EQ(consumed[i].person_id, *ids[r]) << "row " << r;
      // The age must be the cell as stored. A row kept by its birth date still has a missing age
      // in its record; the computed age is not filled in.
      ASSERT_EQ(consumed[i].age, ages[r]) << "row " << r;
      ASSERT_EQ(consumed[i].birth_date, date_from_epoch_days(*births[r])) << "row " << r;
      ASSERT_EQ(consumed[i].sex, sexes[r]) << "row " << r;
      ASSERT_EQ(consumed[i].family_id, families[r]) << "row " << r;
      ++i;
    }
    // Too few records fail the bound check inside the loop; this line catches records left over
    // after the last expected row.
    EXPECT_EQ(i, consumed.size());
  }
  fs::remove_all(dir);
}

// Patient-register files read with a person set: rows of other persons are
// left out as the file is read, and what is read is what the readers' own
// keep rules give from every row (blank, missing and padded persons
// included), with the flat person table and without it.
TEST(ParquetStream, PatientRegisterRowsOfOtherPersonsAreLeftOutAsTheyAreRead) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_registers_lpr_filter_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  constexpr std::int64_t kRows = 3 * 65536 + 11;
  std::vector<std::optional<std::string>> persons, recnums, contacts;
  std::vector<std::optional<std::int32_t>> days;
  std::vector<std::optional<std::int64_t>> starts;
  PersonSet cohort;
  for (std::int64_t r = 0; r < kRows; ++r) {
    // The last digit of the row number sets the form of the person cell: 0 is null, 1 is blank, 2
    // is padded with blanks, and the rest are plain. Row 12 is both padded and in the cohort, so
    // it is found only if the identifier is trimmed before the lookup.
    const std::int64_t kind = r % 10;
    std::optional<std::string> id = person(r);
    if (kind == 0) id = std::nullopt;
    if (kind == 1) id = "   ";
    if (kind == 2) id = "  " + person(r) + " ";
    if (r % 3 == 0) cohort.insert(person(r));
    persons.push_back(id);
    recnums.emplace_back("R" + std::to_string(r));
    contacts.emplace_back(r % 17 == 0 ? std::string() : "K" + std::to_string(r));
    // Days 12000 to 18999 run from November 2002 to January 2022, so the dates lie on both sides
    // of the filter's max_year 2015. The timestamp below is midnight of the same day, so the two
    // start columns of a contact agree.
    days.emplace_back(static_cast<std::int32_t>(12000 + r % 7000));
    starts.emplace_back((12000 + r % 7000) * std::int64_t{86400000});
  }
  write_fixture(dir / "bes.parquet", {{"PNR", utf8(persons)}, {"RECNUM", utf8(recnums)}, {"D_AMBDTO", date32(days)}});
  write_fixture(dir / "adm.parquet", {{"PNR", utf8(persons)},
                                      {"RECNUM", utf8(recnums)},
                                      {"D_INDDTO", date32(days)},
                                      {"D_UDDTO", date32(days)}});
  write_fixture(dir / "kontakter.parquet", {{"DW_EK_KONTAKT", utf8(contacts)},
                                            {"PNR", utf8(persons)},
                                            {"DATOTIDSPUNKT_START", timestamp(columnar::TimeUnit::Milli, starts)},
                                            {"DATO_START", date32(days)}});
  // The index is built from the same cohort as the set in both filters. The two filters differ
  // only in whether the index is given, so they must keep the same records.
  const EventPersonIndex index = EventPersonIndex::build(&cohort, nullptr);
  const EventKeepFilter plain{.min_year = 2001, .max_year = 2015, .persons = &cohort};
  const EventKeepFilter indexed{.min_year = 2001, .max_year = 2015, .persons = &cohort, .index = &index};
  // The records every row gives unfiltered, kept by the reader's own rule.
  const auto expected = [](auto all, auto keep) {
    decltype(all) out;
    for (auto& r : all) {
      if (keep(r)) out.push_back(r);
    }
    return out;
  };
  // A null filter keeps everything. The count below equals kRows, which shows that rows with a
  // missing or blank person do give visit records when nothing filters them.
  const auto all_visits = read_lpr2_visits(dir / "bes.parquet", nullptr);
  const auto all_admissions = read_lpr2_admissions(dir / "adm.parquet", nullptr);
  const auto all_contacts = read_lpr3_kontakter(dir / "kontakter.parquet", nullptr);
  ASSERT_TRUE(all_visits && all_admissions && all_contacts);
  ASSERT_EQ(static_cast<std::int64_t>(all_visits->size()), kRows);
  for (const EventKeepFilter* filter : {&plain, &indexed}) {
    SCOPED_TRACE(filter->index ? "flat person table" : "person set");
    const auto visits = read_lpr2_visits(dir / "bes.parquet", filter);
    ASSERT_TRUE(visits) << visits.error().to_string();
    const auto want_visits =
        expected(*all_visits, [&](const Lpr2VisitRecord& r) { return keep_lpr2_visit(filter, r); });
    EXPECT_GT(want_visits.size(), static_cast<std::size_t>(kRows / 10));  // the blank and missing persons among them
    EXPECT_EQ(*visits, want_visits);
    const auto admissions = read_lpr2_admissions(dir / "adm.parquet", filter);
    ASSERT_TRUE(admissions) << admissions.error().to_string();
    // An admission needs a record number that is not blank in addition to the reader's keep rule.
    // Every record number written here starts with R, so in this file the keep rule alone decides.
    EXPECT_EQ(*admissions, expected(*all_admissions, [&](const Lpr2AdmissionIndexEntry& r) {
                return !trim_ws(r.recnum).empty() && keep_lpr2_admission(filter, r);
              }));
    const auto kontakter = read_lpr3_kontakter(dir / "kontakter.parquet", filter);
    ASSERT_TRUE(kontakter) << kontakter.error().to_string();
    const auto want_contacts =
        expected(*all_contacts, [&](const Lpr3RawContact& r) { return keep_lpr3_contact(filter, r); });
    // Without this check, two empty lists would compare equal and the test would pass without
    // having compared a single contact.
    EXPECT_FALSE(want_contacts.empty());
    EXPECT_EQ(*kontakter, want_contacts);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::registers
