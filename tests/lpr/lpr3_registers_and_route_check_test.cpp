#include <gtest/gtest.h>

#include "config/pipeline_config.h"
#include "lpr/lpr3_diagnoses.h"
#include "lpr/lpr3_register_diagnoses.h"
#include "lpr/lpr_step.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;

void write_diagnoser(const std::filesystem::path& path, std::vector<std::optional<std::string>> contacts,
                     std::vector<std::optional<std::string>> codes) {
  const std::vector<std::optional<std::string>> a(contacts.size(), std::string("A"));
  write_parquet(path,
                {text_field("DW_EK_KONTAKT"), text_field("DIAGNOSEKODE"), text_field("DIAGNOSETYPE"),
                 text_field("DIAGNOSETYPE_TEKST"), text_field("LPRINDBERETNINGSSYSTEM"),
                 text_field("SENERE_AFKRAEFTET"), text_field("DIAGNOSEKODE_PARENT"), text_field("DIAGNOSETYPE_PARENT")},
                {texts(contacts), texts(codes), texts(a), texts(a), texts(a), texts(a), texts(a), texts(a)});
}

void write_diagnose(const std::filesystem::path& path, std::vector<std::optional<std::string>> contacts,
                    std::vector<std::optional<std::string>> codes) {
  const std::vector<std::optional<std::string>> a(contacts.size(), std::string("A"));
  write_parquet(path,
                {text_field("DW_EK_KONTAKT"), text_field("DIAG_KODE"), text_field("DIAG_KODE_TYPE"),
                 text_field("DIAG_PARENT_KODE"), text_field("DIAG_PARENT_KODE_TYPE"), text_field("SENERE_AFKRAEFTET")},
                {texts(contacts), texts(codes), texts(a), texts(a), texts(a), texts(a)});
}

template <class Rows>
std::vector<std::string> codes_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.diagnosis_code);
  return out;
}

class Lpr3Registers : public ::testing::Test {
 protected:
  void SetUp() override {
    raw_ = fresh_dir("lpr3_registers");
    std::filesystem::create_directories(raw_ / "diagnoser");
    std::filesystem::create_directories(raw_ / "diagnose");
  }
  std::filesystem::path raw_;
};

TEST_F(Lpr3Registers, PairsByPeriodDiagnoserRecordsFirst) {
  write_diagnoser(raw_ / "diagnoser" / "DIAGNOSER_2031.parquet", {"K1"}, {"DA"});
  write_diagnoser(raw_ / "diagnoser" / "DIAGNOSER_2001.parquet", {"K3"}, {"DC"});
  write_diagnose(raw_ / "diagnose" / "DIAGNOSE_2031.PARQUET", {"K2"}, {"DB"});
  write_diagnose(raw_ / "diagnose" / "DIAGNOSE_2001.parquet", {"K4"}, {"DD"});
  auto rows = build_lpr3_diagnoses({raw_.string()}, "diagnoser", "diagnose");
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(codes_of(*rows), (std::vector<std::string>{"DC", "DD", "DA", "DB"}));
  EXPECT_EQ((*rows)[0].source_table, "DIAGNOSER");
  EXPECT_EQ((*rows)[1].source_table, "DIAGNOSE");
  // A file that names neither table is never left out unread: it has no
  // partner, and the read fails naming it.
  write_diagnose(raw_ / "diagnose" / "notes_2001.parquet", {"K5"}, {"DE"});
  auto stray = build_lpr3_diagnoses({raw_.string()}, "diagnoser", "diagnose");
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().to_string().find("notes_2001.parquet has no DIAGNOSER file of the same period"),
            std::string::npos)
      << stray.error().to_string();
  std::filesystem::remove(raw_ / "diagnose" / "notes_2001.parquet");

  const Lpr3ContactIdList only{"K2"};
  auto filtered = read_lpr3_diagnosis_pair(raw_ / "diagnoser" / "DIAGNOSER_2031.parquet",
                                           raw_ / "diagnose" / "DIAGNOSE_2031.PARQUET", &only);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(codes_of(*filtered), (std::vector<std::string>{"DB"}));

  // Parquet ids are matched as they stand; none of many other contacts
  // passes, and an empty list keeps nothing.
  std::vector<std::optional<std::string>> contacts = {"K1", " K1", std::nullopt, "", "K10"};
  std::vector<std::optional<std::string>> codes = {"D1", "D2", "D3", "D4", "D5"};
  for (int i = 0; i < 3000; ++i) contacts.push_back("X" + std::to_string(i)), codes.push_back("DX");
  write_diagnoser(raw_ / "diagnoser" / "DIAGNOSER_2040.parquet", contacts, codes);
  write_diagnose(raw_ / "diagnose" / "DIAGNOSE_2040.parquet", {"K10", "K2"}, {"E1", "E2"});
  const Lpr3ContactIdList wanted{"", "K1", "K10"};
  auto many = read_lpr3_diagnosis_pair(raw_ / "diagnoser" / "DIAGNOSER_2040.parquet",
                                       raw_ / "diagnose" / "DIAGNOSE_2040.parquet", &wanted);
  ASSERT_TRUE(many) << many.error().to_string();
  EXPECT_EQ(codes_of(*many), (std::vector<std::string>{"D1", "D3", "D4", "D5", "E1"}));
  const Lpr3ContactIdList none;
  auto empty = read_lpr3_diagnosis_pair(raw_ / "diagnoser" / "DIAGNOSER_2040.parquet",
                                        raw_ / "diagnose" / "DIAGNOSE_2040.parquet", &none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Lpr3Registers, BlankSpecsReadNothingAndBadConfigurationsFail) {
  auto none = build_lpr3_diagnoses({raw_.string()}, "diagnoser", "  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  write_diagnoser(raw_ / "diagnoser" / "DIAGNOSER_A.parquet", {"K1"}, {"DA"});
  write_diagnoser(raw_ / "diagnoser" / "DIAGNOSER_B.parquet", {"K1"}, {"DA"});
  write_diagnose(raw_ / "diagnose" / "DIAGNOSE_A.parquet", {"K2"}, {"DB"});
  auto mismatch = build_lpr3_diagnoses({raw_.string()}, "diagnoser", "diagnose");
  ASSERT_FALSE(mismatch);
  const std::string mismatch_text = mismatch.error().to_string();
  EXPECT_NE(mismatch_text.find("invalid config for lpr3_diagnoser_path"), std::string::npos) << mismatch_text;
  EXPECT_NE(mismatch_text.find("DIAGNOSER_B.parquet"), std::string::npos) << mismatch_text;

  const auto a = (raw_ / "diagnoser" / "DIAGNOSER_A.parquet").string();
  const auto b = (raw_ / "diagnose" / "DIAGNOSE_A.sas7bdat").string();
  std::ofstream(b) << "x";
  auto mixed = build_lpr3_diagnoses({}, a, b);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().to_string(),
            "failed to read LPR SAS7BDAT: io boundary error: kind=lpr3_diagnoses_sas_read path=" + a + ", " + b +
                " source=io error in register 'LPR3_DIAGNOSIS', field 'mixed_formats' (kind=mixed_formats "
                "register=LPR3_DIAGNOSIS source=mixed LPR3 diagnosis file formats are not supported: " +
                a + " and " + b + ")");
}

// The route check takes each input from the first source that has it.
class RouteCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("route_check");
    raw_ = dir_ / "raw";
    out_ = dir_ / "out";
    std::filesystem::create_directories(raw_);
    config_.base_paths = {raw_.string()};
    config::LprComponentConfig lpr;
    lpr.lpr3_diagnoser_path = "diagnoser.parquet";
    lpr.lpr3_diagnose_path = "diagnose.parquet";
    lpr.kvr_inpatient_contact_types = {"ALCA00"};
    config_.components.lpr = lpr;
    payload_ = sample_payload();
    // One inpatient episode of P2 holding the LPR3 contact K1.
    payload_.episodes[1].patient_type = LprPatientType::Inpatient;
    payload_.episodes[1].start = at(2019, 3, 4);
    payload_.episodes[1].end = at(2019, 3, 5);
  }
  std::filesystem::path dir_, raw_, out_;
  config::PipelineConfig config_;
  LprCachePayload payload_;
};

TEST_F(RouteCheck, NothingWithoutTheTableOrTheDiagnosisPaths) {
  auto lpr = config_.components.lpr;
  config_.components.lpr.reset();
  EXPECT_EQ(*check_lpr3_evidence_routes(config_, out_, &payload_), std::nullopt);
  config_.components.lpr = lpr;
  config_.components.lpr->lpr3_diagnose_path = " ";
  EXPECT_EQ(*check_lpr3_evidence_routes(config_, out_, &payload_), std::nullopt);
}

TEST_F(RouteCheck, CacheAloneServesWithoutOpeningFiles) {
  auto counts = check_lpr3_evidence_routes(config_, out_, &payload_);
  ASSERT_TRUE(counts);
  ASSERT_TRUE(*counts);
  EXPECT_EQ(**counts, (Lpr3EvidenceRouteCounts{1, 1, 1, 0}));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(RouteCheck, ArtifactsOfThisRunThenRegisters) {
  ASSERT_TRUE(write_lpr_cache_artifacts(out_, &payload_));
  auto counts = check_lpr3_evidence_routes(config_, out_, nullptr);
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ(**counts, (Lpr3EvidenceRouteCounts{1, 1, 1, 0}));

  // Without the diagnosis artifact the registers are read.
  std::filesystem::remove(out_ / "lpr" / "lpr3_diagnoses.parquet");
  write_diagnoser(raw_ / "diagnoser.parquet", {"K1", "K1"}, {"DX", "DY"});
  write_diagnose(raw_ / "diagnose.parquet", {"K7"}, {"DZ"});
  counts = check_lpr3_evidence_routes(config_, out_, nullptr);
  ASSERT_TRUE(counts && *counts);
  EXPECT_EQ(**counts, (Lpr3EvidenceRouteCounts{3, 2, 2, 0}));

  // A register read that fails is not taken for an empty diagnosis list.
  std::filesystem::remove(raw_ / "diagnose.parquet");
  write_diagnose(raw_ / "diagnose.parquet", {"K7"}, {"DZ"});
  {
    std::ofstream broken(raw_ / "diagnoser.parquet", std::ios::binary | std::ios::trunc);
    broken << "not parquet";
  }
  counts = check_lpr3_evidence_routes(config_, out_, nullptr);
  ASSERT_FALSE(counts);
  EXPECT_NE(counts.error().to_string().find("path=" + (raw_ / "diagnoser.parquet").string() + ", " +
                                            (raw_ / "diagnose.parquet").string()),
            std::string::npos)
      << counts.error().to_string();
  write_diagnoser(raw_ / "diagnoser.parquet", {"K1"}, {"DX"});

  // A missing input list gives nothing.
  std::filesystem::remove(out_ / "lpr" / "lpr3_raw_contacts.parquet");
  counts = check_lpr3_evidence_routes(config_, out_, nullptr);
  ASSERT_TRUE(counts);
  EXPECT_FALSE(*counts);
}

}  // namespace
}  // namespace korvane::lpr
