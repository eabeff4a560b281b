#include <gtest/gtest.h>

#include "../registers/readstat_fixtures.h"
#include "lpr/lpr2_diagnosis_evidence.h"
#include "lpr/lpr2_register_reread.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;
using columnar::DataType;
using registers::testing::Missing;
using registers::testing::SasFixtureColumn;
using registers::testing::write_sas_fixture;

columnar::ArrayPtr dates(const std::vector<std::optional<std::int32_t>>& days) {
  columnar::Date32Builder b;
  for (const auto& d : days) d ? b.append(*d) : b.append_null();
  return b.finish();
}

constexpr std::int32_t k20100503 = 14732;
constexpr std::int32_t k20100507 = 14736;

class Lpr2Evidence : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("lpr2_evidence");
    raw_ = dir_ / "raw";
    std::filesystem::create_directories(raw_ / "lpr2");
    out_ = dir_ / "out";
    lpr_.lpr2_admissions_path = "lpr2/adm.parquet";
    lpr_.lpr2_diagnoses_path = "lpr2/diag*.parquet";
  }
  void write_adm(std::vector<std::optional<std::string>> persons, std::vector<std::optional<std::string>> recnums,
                 std::vector<std::optional<std::int32_t>> admitted) {
    const auto n = persons.size();
    write_parquet(
        raw_ / "lpr2" / "adm.parquet",
        {text_field("PNR"),
         text_field("RECNUM"),
         {"D_INDDTO", DataType::date32(), true, {}},
         {"D_UDDTO", DataType::date32(), true, {}}},
        {texts(persons), texts(recnums), dates(admitted), dates(std::vector<std::optional<std::int32_t>>(n))});
  }
  void write_diag(const std::string& name, std::vector<std::optional<std::string>> recnums,
                  std::vector<std::optional<std::string>> codes, std::vector<std::optional<std::int32_t>> days) {
    std::vector<std::optional<std::string>> types(recnums.size(), std::string("A"));
    write_parquet(raw_ / "lpr2" / name,
                  {text_field("RECNUM"),
                   text_field("C_DIAG"),
                   text_field("C_DIAGTYPE"),
                   {"D_INDDTO", DataType::date32(), true, {}}},
                  {texts(recnums), texts(codes), texts(types), dates(days)});
  }
  auto collect(const LprCachePayload* payload = nullptr) {
    return collect_lpr2_diagnosis_evidence(out_, {raw_.string()}, lpr_, payload);
  }
  std::filesystem::path dir_, raw_, out_;
  config::LprComponentConfig lpr_;
};

TEST_F(Lpr2Evidence, GateOnTheTwoPaths) {
  auto payload = sample_payload();
  lpr_.lpr2_diagnoses_path.reset();
  EXPECT_TRUE(collect(&payload)->empty());
  lpr_.lpr2_diagnoses_path = "  ";
  EXPECT_TRUE(collect(&payload)->empty());
  lpr_.lpr2_diagnoses_path = "lpr2/diag*.parquet";
  lpr_.lpr2_admissions_path = "  ";
  EXPECT_TRUE(collect(&payload)->empty());
}

TEST_F(Lpr2Evidence, CacheJoinsThroughItsAdmissionIndex) {
  const auto payload = sample_payload();  // RECNUM 9 -> P1 admitted 2010-05-03; RECNUM 10 -> P2, code blank
  auto rows = collect(&payload);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<KvrDiagnosisRow>{{"P1", "DK50", day(2010, 5, 3)}}));
  // A cache without LPR2 diagnoses still supplies the index; the diagnoses come from the artifact.
  auto no_list = payload;
  no_list.lpr2_diagnoses.reset();
  ASSERT_TRUE(write_diagnosis_artifacts(out_, payload));
  no_list.lpr2_admission_index = Lpr2AdmissionLookup::of_rows({{"10", "P9", std::nullopt}});
  rows = collect(&no_list);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());  // RECNUM 9 is unknown to this index, RECNUM 10's code is blank
}

TEST_F(Lpr2Evidence, ArtifactsBeforeRegistersAndTheLastIndexRowOfARecnumWins) {
  std::filesystem::create_directories(out_ / "lpr");
  write_parquet(out_ / "lpr" / "lpr2_admission_index.parquet",
                {text_field("person_id", false), text_field("recnum", false)},
                {texts({"P1", "P2", ""}), texts({"R1", "R1", "R2"})});
  write_parquet(out_ / "lpr" / "lpr2_diagnoses.parquet",
                {text_field("recnum", false),
                 text_field("diagnosis_code", false),
                 {"diagnosis_date", DataType::date32(), true, {}}},
                {texts({"R1", "R2", " R1", "R1"}), texts({" K50 ", "DA", "DB", "   "}),
                 dates({k20100507, std::nullopt, std::nullopt, std::nullopt})});
  // No register files exist: reading them would fail.
  auto rows = collect();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<KvrDiagnosisRow>{{"P2", " K50 ", day(2010, 5, 7)}, {"", "DA", std::nullopt}}));
}

TEST_F(Lpr2Evidence, AnEmptyDiagnosisArtifactIsUsedAsItIs) {
  std::filesystem::create_directories(out_ / "lpr");
  write_parquet(out_ / "lpr" / "lpr2_diagnoses.parquet", {text_field("recnum"), text_field("diagnosis_code")},
                {texts({}), texts({})});
  write_adm({"P1"}, {"R1"}, {k20100503});
  auto rows = collect();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE(rows->empty());
}

TEST_F(Lpr2Evidence, RegistersWhenNoArtifactServes) {
  std::filesystem::create_directories(out_ / "lpr");
  // Without a diagnosis_code column the artifact is ignored.
  write_parquet(out_ / "lpr" / "lpr2_diagnoses.parquet", {text_field("recnum")}, {texts({"R1"})});
  write_adm({"P1", " ", "P3", "P4"}, {"R1", "R2", "", "R1"}, {k20100503, k20100503, std::nullopt, std::nullopt});
  write_diag("diag2010.parquet", {"R1", "R2", "R1", ""}, {"DA", "DB", "DC", "DD"},
             {std::nullopt, std::nullopt, k20100507, std::nullopt});
  write_diag("diag2030.parquet", {"R1"}, {"DE"}, {std::nullopt});  // years outside the study are read too
  auto rows = collect();
  ASSERT_TRUE(rows) << rows.error().to_string();
  // R1 is held twice (P1, P4): the first read wins; R2's blank person is not indexed.
  EXPECT_EQ(*rows, (std::vector<KvrDiagnosisRow>{
                       {"P1", "DA", day(2010, 5, 3)}, {"P1", "DC", day(2010, 5, 3)}, {"P1", "DE", day(2010, 5, 3)}}));
}

TEST_F(Lpr2Evidence, BlankKeysOfSasRegistersNeverReachAPerson) {
  lpr_.lpr2_admissions_path = "lpr2/adm.sas7bdat";
  lpr_.lpr2_diagnoses_path = "lpr2/diag.sas7bdat";
  const std::vector<SasFixtureColumn> adm_cols{
      {"PNR", true, 10}, {"RECNUM", true, 10}, {"D_INDDTO", false, 8, "DATE9."}, {"D_UDDTO", false, 8, "DATE9."}};
  ASSERT_EQ(write_sas_fixture((raw_ / "lpr2" / "adm.sas7bdat").string(), adm_cols,
                              {{std::string("P1"), std::string(""), 18385.0, Missing{}},
                               {std::string(""), std::string("R2"), 18385.0, Missing{}},
                               {std::string("P3"), std::string("R3"), 18385.0, Missing{}}}),
            "");
  const std::vector<SasFixtureColumn> diag_cols{{"RECNUM", true, 10}, {"C_DIAG", true, 10}, {"C_DIAGTYPE", true, 2}};
  ASSERT_EQ(write_sas_fixture((raw_ / "lpr2" / "diag.sas7bdat").string(), diag_cols,
                              {{std::string(""), std::string("DA"), std::string("A")},
                               {std::string("R2"), std::string("DB"), std::string("A")},
                               {std::string("R3"), std::string("DC"), std::string("A")}}),
            "");
  auto rows = collect();
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(*rows, (std::vector<KvrDiagnosisRow>{{"P3", "DC", day(2010, 5, 3)}}));
}

TEST_F(Lpr2Evidence, RegisterFailuresFailTheCallNamingTheFile) {
  write_adm({"P1"}, {"R1"}, {k20100503});
  write_diag("diag2010.parquet", {"R1"}, {"DA"}, {std::nullopt});
  {
    std::ofstream broken(raw_ / "lpr2" / "diag2011.parquet", std::ios::binary);
    broken << "not parquet";
  }
  auto rows = collect();
  ASSERT_FALSE(rows);
  const auto text = rows.error().to_string();
  EXPECT_TRUE(text.starts_with("failed to read LPR SAS7BDAT: io boundary error: kind=lpr2_diagnoses_read path="))
      << text;
  EXPECT_NE(text.find("diag2011.parquet"), std::string::npos) << text;

  std::filesystem::remove(raw_ / "lpr2" / "diag2011.parquet");
  lpr_.lpr2_admissions_path = "lpr2/missing.sas7bdat";
  rows = collect();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().to_string().starts_with(
      "failed to read LPR SAS7BDAT: io boundary error: kind=kvr_read source=io error in register 'LPR2_ADM'"))
      << rows.error().to_string();
}

TEST_F(Lpr2Evidence, AdmissionPathIsResolvedAgainstTheRawDataRoots) {
  write_adm({"P1"}, {"R1"}, {k20100503});
  auto rows = read_lpr2_admission_register({raw_.string()}, "lpr2/adm.parquet");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].person_id, "P1");
}

}  // namespace
}  // namespace korvane::lpr
