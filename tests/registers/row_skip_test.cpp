// Register reads pass rows of keys outside the cohort over before decoding
// them. Reading with that and reading every row must give the same records
// and the same join counts, on one thread and on many, whatever the key cell
// holds: padded, blank, not plain ASCII.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <tuple>

#include "readstat_fixtures.h"
#include "registers/lpr2.h"
#include "registers/lpr3.h"
#include "registers/register_readers.h"
#include "registers/sas_source.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A source that decodes every row: the reference.
class DecodeEveryRow final : public SasSource {
 public:
  explicit DecodeEveryRow(std::unique_ptr<SasSource> inner) : inner_(std::move(inner)) {}
  const std::vector<std::string>& column_names() const override { return inner_->column_names(); }
  std::expected<void, SasSourceError> scan(std::size_t threads, const SasRowCallback& callback) override {
    return inner_->scan(threads, callback);
  }
  void read_only(std::vector<std::size_t> positions) override { inner_->read_only(std::move(positions)); }

 private:
  std::unique_ptr<SasSource> inner_;
};

SasFixtureColumn text_column(const char* name) { return {name, true, 12, {}}; }
SasFixtureColumn date_column(const char* name) { return {name, false, 8, "DATE9."}; }

// The key of row i: padded, blank, not plain ASCII or plain, cohort or not.
std::string key(const std::string& prefix, int i) {
  const std::string id = prefix + std::to_string(i % 50);
  switch (i % 6) {
    case 0: return "  " + id;
    case 1: return id + " ";
    case 2: return "";
    case 3: return id + "\xC3\x98";
    default: return id;
  }
}

// Scan threads, and compressed (RLE) or plain rows.
class RowSkipTest : public ::testing::TestWithParam<std::tuple<const char*, bool>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane_row_skip_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TAMSEL_SAS_PARALLEL_THREADS", std::get<0>(GetParam()), 1);
    rle_ = std::get<1>(GetParam());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("TAMSEL_SAS_PARALLEL_THREADS");
  }

  // The same read through the real source and through the reference.
  template <class Read>
  void both(const fs::path& file, Read read) {
    auto skipping = open_sas_source(file);
    auto every = open_sas_source(file);
    ASSERT_TRUE(skipping && every);
    DecodeEveryRow reference(std::move(*every));
    read(**skipping, reference);
  }

  fs::path dir_;
  bool rle_ = true;
  static constexpr int kRows = 6000;  // many pages: several scan threads
  static constexpr double kDay = 20000.0;
};

TEST_P(RowSkipTest, PatientRegisterReadsKeepWhatEveryRowDecodedKeeps) {
  // The cohort holds a few persons and admissions, some of them padded.
  PersonSet persons;
  for (int i = 0; i < 50; i += 3) persons.insert("P" + std::to_string(i));
  persons.insert("  P4");
  const EventPersonIndex index = EventPersonIndex::build(&persons, nullptr);
  EventKeepFilter filter{};
  filter.persons = &persons;
  filter.index = &index;

  std::vector<std::vector<SasFixtureCell>> adm, bes, diag, kontakter, kontakt, diagnoser;
  for (int i = 0; i < kRows; ++i) {
    adm.push_back({key("P", i), "R" + std::to_string(i % 300), kDay, kDay});
    bes.push_back({key("P", i + 1), "B" + std::to_string(i), kDay});
    diag.push_back({key("R", i), "D" + std::to_string(i), "A"});
    kontakter.push_back({"K" + std::to_string(i % 400), key("P", i + 2), kDay});
    diagnoser.push_back({key("K", i + 3), "C" + std::to_string(i), "A", "aktion", "LPR3", "Nej", "C0", "B"});
    kontakt.push_back({key("K", i + 4), "S" + std::to_string(i % 3)});
  }
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakt.sas7bdat").string(),
                              {text_column("DW_EK_KONTAKT"), text_column("INDBERETNINGSSYSTEM")}, kontakt, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "adm.sas7bdat").string(),
                              {text_column("PNR"), text_column("RECNUM"), date_column("D_INDDTO"),
                               date_column("D_UDDTO")},
                              adm, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "bes.sas7bdat").string(),
                              {text_column("PNR"), text_column("RECNUM"), date_column("D_AMBDTO")}, bes, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "diag.sas7bdat").string(),
                              {text_column("RECNUM"), text_column("C_DIAG"), text_column("C_DIAGTYPE")}, diag, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "kontakter.sas7bdat").string(),
                              {text_column("DW_EK_KONTAKT"), text_column("PNR"), date_column("DATO_START")},
                              kontakter, rle_),
            "");
  ASSERT_EQ(write_sas_fixture((dir_ / "diagnoser.sas7bdat").string(),
                              {text_column("DW_EK_KONTAKT"), text_column("DIAGNOSEKODE"), text_column("DIAGNOSETYPE"),
                               text_column("DIAGNOSETYPE_TEKST"), text_column("LPRINDBERETNINGSSYSTEM"),
                               text_column("SENERE_AFKRAEFTET"), text_column("DIAGNOSEKODE_PARENT"),
                               text_column("DIAGNOSETYPE_PARENT")},
                              diagnoser, rle_),
            "");

  both(dir_ / "adm.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    const auto a = read_lpr2_admissions_sas(skipping, dir_ / "adm.sas7bdat", &filter);
    const auto b = read_lpr2_admissions_sas(every, dir_ / "adm.sas7bdat", &filter);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
  });
  both(dir_ / "bes.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    const auto a = read_lpr2_visits_sas(skipping, dir_ / "bes.sas7bdat", &filter);
    const auto b = read_lpr2_visits_sas(every, dir_ / "bes.sas7bdat", &filter);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
  });
  both(dir_ / "diag.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    TextIndex admitted;
    for (int i = 0; i < 50; i += 4) admitted.insert("R" + std::to_string(i));
    admitted.insert("R7\xC3\x98");
    Lpr2DiagnosisJoin join_a(admitted), join_b(admitted);
    const auto a = read_lpr2_diagnoses_sas(skipping, dir_ / "diag.sas7bdat", Lpr2DiagnosisFilter{nullptr, &join_a});
    const auto b = read_lpr2_diagnoses_sas(every, dir_ / "diag.sas7bdat", Lpr2DiagnosisFilter{nullptr, &join_b});
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(join_a.rows(), static_cast<std::uint64_t>(kRows));
    EXPECT_EQ(join_a.rows(), join_b.rows());
    EXPECT_EQ(join_a.unmatched(), join_b.unmatched());
    EXPECT_EQ(join_a.admitted_without_rows(), join_b.admitted_without_rows());
  });
  both(dir_ / "kontakter.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    const auto a = read_lpr3_kontakter_sas(skipping, &filter);
    const auto b = read_lpr3_kontakter_sas(every, &filter);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
  });
  both(dir_ / "kontakt.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; i += 5) ids.push_back("K" + std::to_string(i));
    ids.push_back("K9\xC3\x98");
    std::sort(ids.begin(), ids.end());
    const TextLookup lookup(std::vector<std::string_view>(ids.begin(), ids.end()));
    std::atomic<std::uint64_t> unmatched_a{0};
    std::atomic<std::uint64_t> unmatched_b{0};
    // The reference decodes every row and searches the list.
    const auto a = read_lpr3_kontakt_sas(skipping, WantedContacts{&ids, &unmatched_a, &lookup});
    const auto b = read_lpr3_kontakt_sas(every, WantedContacts{&ids, &unmatched_b});
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(unmatched_a.load(), unmatched_b.load());
    EXPECT_EQ(a->size() + unmatched_a.load(), static_cast<std::uint64_t>(kRows));
  });
  both(dir_ / "diagnoser.sas7bdat", [&](SasSource& skipping, SasSource& every) {
    Lpr3ContactIdSet ids;
    for (int i = 0; i < 50; i += 5) ids.insert("K" + std::to_string(i));
    ids.insert("K9\xC3\x98");
    const Lpr3WantedContactIds wanted(ids);
    const auto a = read_lpr3_diagnoses_sas(skipping, true, &wanted);
    const auto b = read_lpr3_diagnoses_sas(every, true, &wanted);
    ASSERT_TRUE(a) << a.error().to_string();
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_FALSE(a->empty());
    EXPECT_EQ(*a, *b);
  });
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndCompression, RowSkipTest,
                         ::testing::Combine(::testing::Values("1", "8"), ::testing::Bool()));

}  // namespace
}  // namespace korvane::registers
