// The same register content written as SAS7BDAT (by ReadStat) and as Parquet
// decodes to identical records, in the same order, whatever the thread count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "parquet_fixtures.h"
#include "readstat_fixtures.h"
#include "registers/register_readers.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Opt = std::optional<std::string>;

// The comparisons over this many rows cover record order as well as content, since a chunk merged
// out of turn would shift whole runs of records.
constexpr int kRows = 4000;  // many pages, so the scan runs on several threads
// Days from 1960-01-01, where SAS dates start, to 1970-01-01, where Parquet dates start: ten years
// with three leap days. Adding it turns a 1970-based day into the SAS value for the same date.
constexpr double kSasTo1970 = 3653.0;

// Gives each test an empty scratch directory and clears the thread setting afterwards. The tests
// write one register in both formats there, read both files with the same reader function and
// compare the results.
class EquivalenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process share the name, so the directory is emptied before each of them.
    dir_ = fs::temp_directory_path() / ("korvane_registers_eq_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS");
  }
  // Sets the thread count before calling the read. The variable is not restored on return: it
  // holds for later reads in the same test until it is set again or TearDown removes it.
  template <class Read>
  auto read_with_threads(const char* threads, Read read) {
    ::setenv("TAMSEL_SAS_PARALLEL_THREADS", threads, 1);
    return read();
  }
  fs::path dir_;
};

// Gives a distinct ten-digit id for each row. The step of 7 keeps ids in row order, so pnr(0) is
// 1000000000 and pnr(2) is 1000000014.
std::string pnr(int i) { return std::to_string(1000000000 + i * 7); }

// Reads the SAS file with one thread and with four, then the Parquet file, and expects three equal
// results. Ids are padded differently in the two files, so they agree only once the padding is
// gone.
TEST_F(EquivalenceTest, Bef) {
  std::vector<std::vector<SasFixtureCell>> sas_rows;
  std::vector<Opt> ids, civil, mothers;
  std::vector<std::optional<std::int32_t>> sex, births, house;
  for (int i = 0; i < kRows; ++i) {
    // Every thirteenth row, starting with row 0, has neither birth date nor mother, so a missing
    // SAS cell is compared with a Parquet null.
    const bool gap = i % 13 == 0;
    // Cells go in by position and must follow the column list given to write_sas_fixture below.
    // The birth date of row 1 is 16001 + 3653 = 19654 here and plain 16001 in the Parquet column.
    sas_rows.push_back({"  " + pnr(i) + " ", static_cast<double>(1 + i % 2),
                        gap ? SasFixtureCell(Missing{}) : SasFixtureCell(16000.0 + i % 900 + kSasTo1970),
                        i % 3 ? SasFixtureCell(std::string("G")) : SasFixtureCell(Missing{}),
                        gap ? SasFixtureCell(Missing{}) : SasFixtureCell(" " + pnr(i + 1)),
                        static_cast<double>(i % 5)});
    ids.push_back(" " + pnr(i));
    sex.push_back(1 + i % 2);
    births.push_back(gap ? std::nullopt : std::optional<std::int32_t>(16000 + i % 900));
    civil.push_back(i % 3 ? Opt("G") : std::nullopt);
    mothers.push_back(gap ? std::nullopt : Opt(pnr(i + 1) + "  "));
    house.push_back(i % 5);
  }
  const std::string err = write_sas_fixture(
      (dir_ / "bef2015.sas7bdat").string(),
      {{"PNR", true, 14, ""}, {"KOEN", false}, {"FOED_DAG", false, 8, "DATE9."}, {"CIVST", true, 2, ""},
       {"MOR_ID", true, 14, ""}, {"ANTPERSH", false}},
      sas_rows);
  ASSERT_EQ(err, "");
  write_fixture(dir_ / "bef2015.parquet", {{"PNR", utf8(ids)}, {"KOEN", i32(sex)}, {"FOED_DAG", date32(births)},
                                           {"CIVST", utf8(civil)}, {"MOR_ID", utf8(mothers)}, {"ANTPERSH", i32(house)}});
  const auto one = read_with_threads("1", [&] { return read_bef_file(dir_ / "bef2015.sas7bdat", {}); });
  const auto four = read_with_threads("4", [&] { return read_bef_file(dir_ / "bef2015.sas7bdat", {}); });
  const auto pq = read_bef_file(dir_ / "bef2015.parquet", {});
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(four) << four.error().to_string();
  ASSERT_TRUE(pq) << pq.error().to_string();
  ASSERT_EQ(one->size(), static_cast<std::size_t>(kRows));
  // Comparing whole vectors without sorting them first makes a difference in order fail as well as
  // a difference in content.
  EXPECT_EQ(*one, *four);
  EXPECT_EQ(*one, *pq);
  // Fixed expectations catch the case where all reads agree on the same wrong value. Row 0 also
  // shows the trimming: its id was stored with two leading blanks and one trailing. Row 1 is the
  // first with a mother.
  EXPECT_EQ((*one)[0].person_id, pnr(0));
  EXPECT_EQ((*one)[1].mother_id, pnr(2));
}

// Birth dates held as text rather than as date values, in two layouts within one column, must give
// the same years from both formats.
TEST_F(EquivalenceTest, MfrTextBirthDates) {
  std::vector<std::vector<SasFixtureCell>> sas_rows;
  std::vector<Opt> ids, dates;
  for (int i = 0; i < 300; ++i) {
    // Odd rows carry the all-digit form and even rows the form with a month name, which is why row
    // 1 is expected in 2015 and row 0 in 2016.
    const std::string d = i % 2 ? "20150301" : "15MAR2016";
    sas_rows.push_back({pnr(i), d, static_cast<double>(280 + i % 10)});
    ids.push_back(pnr(i));
    dates.push_back(d);
  }
  ASSERT_EQ(write_sas_fixture((dir_ / "mfr.sas7bdat").string(),
                              {{"CPR_BARN", true, 12, ""}, {"FOEDSELSDATO", true, 10, ""},
                               {"GESTATIONSALDER_DAGE", false}},
                              sas_rows),
            "");
  std::vector<std::optional<std::int32_t>> gest;
  for (int i = 0; i < 300; ++i) gest.push_back(280 + i % 10);
  write_fixture(dir_ / "mfr.parquet", {{"CPR_BARN", utf8(ids)}, {"FOEDSELSDATO", utf8(dates)},
                                       {"GESTATIONSALDER_DAGE", i32(gest)}});
  // Both birth years lie inside this range, so the filter is active but all 300 rows must survive
  // it.
  const MfrKeepFilter window{.min_year = 2010, .max_year = 2020};
  const auto sas = read_with_threads("4", [&] { return read_mfr_file(dir_ / "mfr.sas7bdat", window); });
  const auto pq = read_mfr_file(dir_ / "mfr.parquet", window);
  ASSERT_TRUE(sas) << sas.error().to_string();
  ASSERT_TRUE(pq) << pq.error().to_string();
  ASSERT_EQ(sas->size(), 300u);  // 20150301 is 2015, kept by the window
  EXPECT_EQ((*sas)[1].year, 2015);
  EXPECT_EQ((*sas)[0].year, 2016);
  EXPECT_EQ(*sas, *pq);
}

// Covers three more readers, each on its own pair of files: diagnoses with padded codes, deaths
// with padded ids, and contacts that carry both a date and a date with time. It ends with a SAS
// file that does not exist.
TEST_F(EquivalenceTest, LprAndVital) {
  std::vector<std::vector<SasFixtureCell>> diag_rows, dod_rows, kontakter_rows;
  std::vector<Opt> recnum, code, type, dod_ids, contacts, persons, starts;
  std::vector<std::optional<std::int32_t>> death, begin;
  for (int i = 0; i < kRows; ++i) {
    // Some codes arrive padded; both formats give them trimmed.
    const std::string diag = (i % 7 == 0 ? " DA" : "DA") + std::to_string(i % 90) + (i % 7 == 0 ? " " : "");
    diag_rows.push_back({"R" + std::to_string(i), diag, std::string("A")});
    recnum.push_back("R" + std::to_string(i));
    code.push_back(diag);
    type.push_back("A");
    dod_rows.push_back({" " + pnr(i), 20000.0 + i});
    dod_ids.push_back(pnr(i) + " ");
    // The SAS cell 20000 + i rebased to 1970. Row 0 gives 20000 - 3653 = 16347, which is
    // 2014-10-04.
    death.push_back(static_cast<std::int32_t>(20000 + i - 3653));
    // A SAS datetime counts seconds from 1960, so the day is multiplied by 86400, and 3600 more
    // puts each contact at one in the morning. The last cell holds the same day as a plain date.
    kontakter_rows.push_back({"K" + std::to_string(i), pnr(i), (20000.0 + i) * 86400 + 3600, 20000.0 + i});
    contacts.push_back("K" + std::to_string(i));
    persons.push_back(pnr(i));
    begin.push_back(static_cast<std::int32_t>(20000 + i - 3653));
  }
  ASSERT_EQ(write_sas_fixture((dir_ / "diag.sas7bdat").string(),
                              {{"RECNUM", true, 8, ""}, {"C_DIAG", true, 8, ""}, {"C_DIAGTYPE", true, 1, ""}},
                              diag_rows),
            "");
  write_fixture(dir_ / "diag.parquet", {{"RECNUM", utf8(recnum)}, {"C_DIAG", utf8(code)}, {"C_DIAGTYPE", utf8(type)}});
  ASSERT_EQ(write_sas_fixture((dir_ / "dod.sas7bdat").string(), {{"PNR", true, 14, ""}, {"DODDATO", false, 8, "DATE9."}},
                              dod_rows),
            "");
  write_fixture(dir_ / "dod.parquet", {{"PNR", utf8(dod_ids)}, {"DODDATO", date32(death)}});
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakter.sas7bdat").string(),
                              {{"DW_EK_KONTAKT", true, 8, ""}, {"PNR", true, 12, ""},
                               {"DATOTIDSPUNKT_START", false, 8, "DATETIME20."}, {"DATO_START", false, 8, "DATE9."}},
                              kontakter_rows),
            "");
  std::vector<std::optional<std::int64_t>> start_ms;
  // The Parquet side stores the same instant as milliseconds from 1970. Row 0 is (16347 * 86400 +
  // 3600) * 1000 = 1412384400000, far beyond 32 bits, so the widening cast has to come before the
  // multiplications.
  for (int i = 0; i < kRows; ++i) start_ms.push_back((static_cast<std::int64_t>(20000 + i - 3653) * 86400 + 3600) * 1000);
  write_fixture(dir_ / "kontakter.parquet",
                {{"DW_EK_KONTAKT", utf8(contacts)}, {"PNR", utf8(persons)},
                 {"DATOTIDSPUNKT_START", timestamp(columnar::TimeUnit::Milli, start_ms)}, {"DATO_START", date32(begin)}});

  ::setenv("TAMSEL_SAS_PARALLEL_THREADS", "3", 1);
  // With a null filter no row may be dropped, which the size check below confirms.
  const auto d_sas = read_lpr2_diagnoses(dir_ / "diag.sas7bdat", nullptr);
  const auto d_pq = read_lpr2_diagnoses(dir_ / "diag.parquet", nullptr);
  ASSERT_TRUE(d_sas && d_pq);
  ASSERT_EQ(d_sas->size(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(*d_sas, *d_pq);
  EXPECT_EQ((*d_pq)[0].diagnosis_code, "DA0");
  const auto x_sas = read_dod_file(dir_ / "dod.sas7bdat");
  const auto x_pq = read_dod_file(dir_ / "dod.parquet");
  ASSERT_TRUE(x_sas && x_pq);
  EXPECT_EQ(*x_sas, *x_pq);
  const auto k_sas = read_lpr3_kontakter(dir_ / "kontakter.sas7bdat", nullptr);
  const auto k_pq = read_lpr3_kontakter(dir_ / "kontakter.parquet", nullptr);
  ASSERT_TRUE(k_sas) << k_sas.error().to_string();
  ASSERT_TRUE(k_pq) << k_pq.error().to_string();
  EXPECT_EQ(*k_sas, *k_pq);
  EXPECT_EQ(format_datetime(*(*k_sas)[0].start_timestamp), "2014-10-04T01:00:00");

  // A file that is not there must come back as an error naming the failed open, not as an empty
  // register.
  const auto absent = read_bef_file(dir_ / "absent.sas7bdat", {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().field(), "register_sas_open");
}

// Checks that filtering keeps the same records in both formats, first by person alone and then by
// person and year together.
TEST_F(EquivalenceTest, CausesOfDeathAndAdmissionsWithFilters) {
  std::vector<std::vector<SasFixtureCell>> cause_rows, adm_rows;
  std::vector<Opt> ids, c1, c21, c22, c24, recnums, adm_ids;
  std::vector<std::optional<std::int32_t>> death, in, out;
  PersonSet cohort;
  for (int i = 0; i < kRows; ++i) {
    const std::string id = pnr(i);
    // Leaves out every third person from row 0 on: 1334 of the 4000 ids, so 2666 remain in the
    // cohort.
    if (i % 3) cohort.insert(id);
    const Opt a = i % 4 ? Opt("I2" + std::to_string(i % 10)) : std::nullopt;
    const Opt b = i % 5 ? Opt("J1" + std::to_string(i % 7)) : std::nullopt;
    auto cell = [](const Opt& v) { return v ? SasFixtureCell(*v) : SasFixtureCell(Missing{}); };
    // The fifth cell is blank text while its Parquet counterpart is null, so blanks have to decode
    // as no value. It also leaves a hole between the cause columns before and after it.
    cause_rows.push_back({id, 19000.0 + i, std::string("A41"), cell(a), SasFixtureCell(std::string("  ")), cell(b)});
    ids.push_back(id);
    death.push_back(static_cast<std::int32_t>(19000 + i - 3653));
    c1.push_back("A41");
    c21.push_back(a);
    c22.push_back(std::nullopt);
    c24.push_back(b);
    adm_rows.push_back({id, "A" + std::to_string(i), 18000.0 + i * 3, i % 6 ? SasFixtureCell(18005.0 + i * 3) : SasFixtureCell(Missing{})});
    adm_ids.push_back(id);
    recnums.push_back("A" + std::to_string(i));
    // Admissions start on day 14347, 2009-04-13, and move on three days per row. Row 452 falls on
    // 2012-12-29, and later rows lie past 2012.
    in.push_back(static_cast<std::int32_t>(18000 + i * 3 - 3653));
    out.push_back(i % 6 ? std::optional<std::int32_t>(18005 + i * 3 - 3653) : std::nullopt);
  }
  ASSERT_EQ(write_sas_fixture((dir_ / "dodsaasg.sas7bdat").string(),
                              {{"PNR", true, 12, ""}, {"DODSDATO", false, 8, "DATE9."}, {"C_DOD_1", true, 4, ""},
                               {"C_DOD_21", true, 4, ""}, {"C_DOD_22", true, 4, ""}, {"C_DOD_24", true, 4, ""}},
                              cause_rows),
            "");
  write_fixture(dir_ / "dodsaasg.parquet", {{"PNR", utf8(ids)}, {"DODSDATO", date32(death)}, {"C_DOD_1", utf8(c1)},
                                            {"C_DOD_21", utf8(c21)}, {"C_DOD_22", utf8(c22)}, {"C_DOD_24", utf8(c24)}});
  ASSERT_EQ(write_sas_fixture((dir_ / "adm.sas7bdat").string(),
                              {{"PNR", true, 12, ""}, {"RECNUM", true, 8, ""}, {"D_INDDTO", false, 8, "DATE9."},
                               {"D_UDDTO", false, 8, "DATE9."}},
                              adm_rows),
            "");
  write_fixture(dir_ / "adm.parquet", {{"PNR", utf8(adm_ids)}, {"RECNUM", utf8(recnums)}, {"D_INDDTO", date32(in)},
                                       {"D_UDDTO", date32(out)}});
  ::setenv("TAMSEL_SAS_PARALLEL_THREADS", "5", 1);
  const auto s = read_dodsaasg_file(dir_ / "dodsaasg.sas7bdat", &cohort);
  const auto p = read_dodsaasg_file(dir_ / "dodsaasg.parquet", &cohort);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(p) << p.error().to_string();
  // Each cohort member has exactly one death row, so the person filter must return as many records
  // as the cohort has ids.
  EXPECT_EQ(s->size(), cohort.size());
  EXPECT_EQ(*s, *p);
  // The filter holds only a pointer to the cohort, so the set must outlive both reads.
  const EventKeepFilter filter{.min_year = 2009, .max_year = 2012, .persons = &cohort};
  const auto as = read_lpr2_admissions(dir_ / "adm.sas7bdat", &filter);
  const auto ap = read_lpr2_admissions(dir_ / "adm.parquet", &filter);
  ASSERT_TRUE(as) << as.error().to_string();
  ASSERT_TRUE(ap) << ap.error().to_string();
  // Two empty results would also compare equal, so this shows that some rows pass. The next check
  // shows that the years remove rows beyond those the cohort already excludes.
  EXPECT_FALSE(as->empty());
  EXPECT_LT(as->size(), cohort.size());
  EXPECT_EQ(*as, *ap);
}

}  // namespace
}  // namespace korvane::registers
