/*
 * Checks how an LPR configuration becomes a cache request and what loading by that request gives.
 * with_lpr builds configurations around the two contact paths that decide whether
 * lpr_cache_request returns anything, and the tests then look at which values are passed on as
 * written, trimmed or left empty. The last test goes from request to data: it writes tables to a
 * temporary directory and runs the same reduced request through
 * collect_lpr3_raw_contacts_from_cache and through build_lpr_cache.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "lpr/lpr_cache_request.h"
#include "lpr/lpr_step.h"
#include "lpr_fixtures.h"

namespace korvane::lpr {
namespace {

config::PipelineConfig with_lpr(std::string admissions, std::string kontakter) {
  config::PipelineConfig c;
  config::LprComponentConfig lpr;
  lpr.lpr2_admissions_path = std::move(admissions);
  lpr.lpr3_kontakter_path = std::move(kontakter);
  c.components.lpr = lpr;
  c.study = config::StudyConfig{};
  return c;
}

// A request needs a non-blank lpr2_admissions_path or lpr3_kontakter_path. A path of spaces counts
// as blank, and the visits and kontakt paths do not start a request on their own.
TEST(LprCacheRequest, NoRequestWithoutTableOrContactSource) {
  config::PipelineConfig none;
  none.components.lpr.reset();
  EXPECT_FALSE(lpr_cache_request(none, nullptr, nullptr));
  EXPECT_FALSE(lpr_cache_request(with_lpr("  ", ""), nullptr, nullptr));
  auto visits_only = with_lpr("", "");
  visits_only.components.lpr->lpr2_visits_path = "lpr2/bes";
  visits_only.components.lpr->lpr3_kontakt_path = "lpr3/kontakt";
  EXPECT_FALSE(lpr_cache_request(visits_only, nullptr, nullptr));

  // One filled path is enough. The blank one travels along untrimmed, so code that uses the
  // request has to judge blankness itself.
  auto kontakter_only = lpr_cache_request(with_lpr(" ", "lpr3/kontakter"), nullptr, nullptr);
  ASSERT_TRUE(kontakter_only);
  EXPECT_EQ(kontakter_only->lpr2_admissions_path, " ");  // handed over as written
  EXPECT_TRUE(kontakter_only->load_diagnoses);
  // The step's load is this request: nothing to do gives no cache.
  auto none_loaded = load_lpr_cache(visits_only, nullptr, nullptr);
  // There are two layers: the outer result says the load did not fail, and the inner optional is
  // empty because there was nothing to load.
  ASSERT_TRUE(none_loaded);
  EXPECT_FALSE(none_loaded->has_value());
}

TEST(LprCacheRequest, StudyYearWindowIsTheWidestSpanMentioned) {
  config::StudyConfig study;
  study.data_start_year = 2000;
  study.baseline_start_year = 1995;
  study.followup_end_year = 2020;
  using Window = std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>;
  // The start is the smaller of 2000 and 1995; the end is followup_end_year, the only end year set
  // here.
  EXPECT_EQ(study_year_window(study), (Window{1995, 2020}));
  // With no years configured both ends stay empty rather than becoming zero.
  EXPECT_EQ(study_year_window(config::StudyConfig{}), Window{});
}

TEST(LprCacheRequest, RequestCarriesTheConfiguredValues) {
  auto config = with_lpr("lpr2/adm", "lpr3/kontakter");
  config.base_paths = {" /raw ", ""};
  config.study.data_start_year = 2001;
  config.study.data_max_age = 17;
  auto& lpr = *config.components.lpr;
  lpr.stitch_window_hours = -2;
  lpr.stitch_partitions = 4;
  lpr.lpr3_diagnose_path = "lpr3/diagnose";
  registers::PersonSet persons{"P1"};
  auto r = lpr_cache_request(config, &persons, nullptr);
  ASSERT_TRUE(r);
  // Roots are trimmed and blank ones dropped, so two base paths give one root. The table paths are
  // treated differently and keep their spaces.
  EXPECT_EQ(r->roots, (std::vector<std::string>{"/raw"}));
  EXPECT_EQ(r->keep.min_year, 2001);
  EXPECT_EQ(r->keep.max_age, 17);
  EXPECT_EQ(r->first_study_year, 2001);
  // data_start_year sets both keep.min_year and the first study year; no end year was configured,
  // so the last one stays open.
  EXPECT_FALSE(r->last_study_year);
  EXPECT_EQ(r->stitch_window_hours, -2);
  EXPECT_EQ(r->stitch_partitions, 4u);
  // The request points at the caller's set instead of copying it, so the set must outlive the
  // request.
  EXPECT_EQ(r->keep.persons, &persons);
  EXPECT_EQ(r->lpr3_diagnose_path, std::optional<std::string>("lpr3/diagnose"));
  EXPECT_FALSE(r->lpr2_diagnoses_path);

  // The reduced request is built from the component and the roots alone. It therefore has no year
  // limits, and it drops the admissions path even though "lpr2/adm" is configured.
  const auto reduced = lpr3_contacts_cache_request(lpr, {"/root"});
  EXPECT_TRUE(reduced.lpr2_admissions_path.empty());
  EXPECT_EQ(reduced.lpr3_kontakter_path, "lpr3/kontakter");
  EXPECT_TRUE(reduced.retain_raw_contacts);
  EXPECT_FALSE(reduced.load_diagnoses);
  EXPECT_FALSE(reduced.keep.min_year);
  EXPECT_FALSE(reduced.first_study_year);
  EXPECT_FALSE(reduced.last_study_year);
}

TEST(LprCacheRequest, JoinedContactsAreKeptOnlyForTheExactWords) {
  for (const auto& [source, keep] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"contacts", true}, {"contact", true}, {"Contacts", false}, {" contact", false}, {std::nullopt, false}}) {
    auto config = with_lpr("lpr2/adm", "");
    config.components.lpr->kvr_primary_source = source;
    // The filled admissions path guarantees a request, which is why the result is dereferenced
    // directly.
    EXPECT_EQ(lpr_cache_request(config, nullptr, nullptr)->retain_raw_contacts, keep) << source.value_or("(none)");
  }
}

TEST(LprCacheRequest, PatientTypeSettings) {
  config::LprComponentConfig lpr;
  auto s = LprPatientTypeSettings::from_config(lpr);
  EXPECT_EQ(s.elective_threshold, 0.3);
  EXPECT_EQ(s.acute_threshold, 0.23);
  EXPECT_EQ(s.department_unit, LprDepartmentUnit::UnitAnswering);
  EXPECT_EQ(s.method, LprPatientTypeMethod::Hybrid);

  struct Case {
    std::optional<std::string> department;
    LprDepartmentUnit unit;
    std::optional<std::string> method;
    LprPatientTypeMethod choice;
  };
  // Names match in any letter case but are not trimmed: "ADMITTING" is recognised, while
  // "admitting " falls back to UnitAnswering. An unknown method such as "data-driven", with a
  // hyphen, falls back to Hybrid.
  for (const auto& c : std::vector<Case>{
           {"ADMITTING", LprDepartmentUnit::UnitAdmitting, "DATA_DRIVEN",
            LprPatientTypeMethod::DepartmentDataDriven},
           {"referring", LprDepartmentUnit::UnitReferring, "department",
            LprPatientTypeMethod::DepartmentDataDriven},
           {"admitting ", LprDepartmentUnit::UnitAnswering, "Department_Data_Driven",
            LprPatientTypeMethod::DepartmentDataDriven},
           {"", LprDepartmentUnit::UnitAnswering, "hybrid", LprPatientTypeMethod::Hybrid},
           {"answering", LprDepartmentUnit::UnitAnswering, "data-driven", LprPatientTypeMethod::Hybrid}}) {
    lpr.department_field = c.department;
    lpr.patient_type_method = c.method;
    lpr.acute_codes = {" ATA1", "ATA2"};
    lpr.acute_threshold = -1.5;
    s = LprPatientTypeSettings::from_config(lpr);
    EXPECT_EQ(s.department_unit, c.unit) << c.department.value_or("");
    EXPECT_EQ(s.method, c.choice) << c.method.value_or("");
    // Codes keep their leading space, and the negative threshold is not clamped.
    EXPECT_EQ(s.acute_codes, (std::vector<std::string>{" ATA1", "ATA2"}));
    EXPECT_EQ(s.acute_threshold, -1.5);
  }
}

TEST(LprCacheRequest, RawContactsFromAReducedLoaderRun) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("korvane_lpr_raw_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(testing::write_lpr_tables(dir), "");
  config::LprComponentConfig lpr;
  lpr.lpr2_admissions_path = "lpr2_adm_*.sas7bdat";  // not part of the reduced run
  lpr.lpr3_kontakter_path = "KONTAKTER*.sas7bdat";
  lpr.lpr3_kontakt_path = "KONTAKT*.sas7bdat";
  const std::vector<std::string> roots{dir.string()};

  const auto contacts = collect_lpr3_raw_contacts_from_cache(lpr, roots);
  ASSERT_TRUE(contacts) << contacts.error().to_string();
  auto direct = build_lpr_cache(lpr3_contacts_cache_request(lpr, roots));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*contacts, direct->lpr3_raw_contacts);
  // The fixed count keeps the comparison above from passing on two equally empty lists.
  EXPECT_EQ(contacts->size(), 280u);

  // A loader failure is reported, naming the file, never an empty list.
  const auto broken = dir / "broken";
  std::filesystem::create_directories(broken);
  std::ofstream(broken / "KONTAKTER_2019.sas7bdat") << "not a SAS7BDAT file";
  std::ofstream(broken / "KONTAKT_2019.sas7bdat") << "not a SAS7BDAT file";
  const auto failed = collect_lpr3_raw_contacts_from_cache(lpr, {broken.string()});
  ASSERT_FALSE(failed);
  // Both broken files end in this text, so the check holds whichever of them the loader fails on
  // first.
  EXPECT_NE(failed.error().to_string().find("_2019.sas7bdat"), std::string::npos) << failed.error().to_string();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::lpr
