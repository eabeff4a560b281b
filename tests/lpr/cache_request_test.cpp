#include <gtest/gtest.h>

#include "lpr/lpr_cache_request.h"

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

TEST(LprCacheRequest, NoRequestWithoutTableOrContactSource) {
  config::PipelineConfig none;
  none.components.lpr.reset();
  EXPECT_FALSE(lpr_cache_request(none, nullptr, nullptr));
  EXPECT_FALSE(lpr_cache_request(with_lpr("  ", ""), nullptr, nullptr));
  auto visits_only = with_lpr("", "");
  visits_only.components.lpr->lpr2_visits_path = "lpr2/bes";
  visits_only.components.lpr->lpr3_kontakt_path = "lpr3/kontakt";
  EXPECT_FALSE(lpr_cache_request(visits_only, nullptr, nullptr));

  auto kontakter_only = lpr_cache_request(with_lpr(" ", "lpr3/kontakter"), nullptr, nullptr);
  ASSERT_TRUE(kontakter_only);
  EXPECT_EQ(kontakter_only->lpr2_admissions_path, " ");  // handed over as written
  EXPECT_TRUE(kontakter_only->load_diagnoses);
}

TEST(LprCacheRequest, StudyYearWindowIsTheWidestSpanMentioned) {
  config::StudyConfig study;
  study.data_start_year = 2000;
  study.baseline_start_year = 1995;
  study.followup_end_year = 2020;
  EXPECT_EQ(lpr_study_years(study), (StudyYearWindow{1995, 2020}));
  EXPECT_EQ(lpr_study_years(config::StudyConfig{}), StudyYearWindow{});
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
  EXPECT_EQ(r->roots, (std::vector<std::string>{"/raw"}));
  EXPECT_EQ(r->data_start_year, 2001);
  EXPECT_EQ(r->data_max_age, 17);
  EXPECT_EQ(r->study_years, (StudyYearWindow{2001, std::nullopt}));
  EXPECT_EQ(r->stitch_window_hours, -2);
  EXPECT_EQ(r->stitch_partitions, 4u);
  EXPECT_EQ(r->persons, &persons);
  EXPECT_EQ(r->lpr3_diagnose_path, std::optional<std::string>("lpr3/diagnose"));
  EXPECT_FALSE(r->lpr2_diagnoses_path);

  const auto reduced = lpr3_raw_contacts_request(lpr, {"/root"});
  EXPECT_TRUE(reduced.lpr2_admissions_path.empty());
  EXPECT_EQ(reduced.lpr3_kontakter_path, "lpr3/kontakter");
  EXPECT_TRUE(reduced.keep_lpr3_raw_contacts);
  EXPECT_FALSE(reduced.load_diagnoses);
  EXPECT_FALSE(reduced.data_start_year);
  EXPECT_EQ(reduced.study_years, StudyYearWindow{});
}

TEST(LprCacheRequest, JoinedContactsAreKeptOnlyForTheExactWords) {
  for (const auto& [source, keep] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"contacts", true}, {"contact", true}, {"Contacts", false}, {" contact", false}, {std::nullopt, false}}) {
    auto config = with_lpr("lpr2/adm", "");
    config.components.lpr->kvr_primary_source = source;
    EXPECT_EQ(lpr_cache_request(config, nullptr, nullptr)->keep_lpr3_raw_contacts, keep) << source.value_or("(none)");
  }
}

TEST(LprCacheRequest, PatientTypeSettings) {
  config::LprComponentConfig lpr;
  auto s = patient_type_settings_from_config(lpr);
  EXPECT_EQ(s.elective_threshold, 0.3);
  EXPECT_EQ(s.acute_threshold, 0.23);
  EXPECT_EQ(s.department_unit, DepartmentUnitChoice::UnitAnswering);
  EXPECT_EQ(s.method, PatientTypeMethodChoice::Hybrid);

  struct Case {
    std::optional<std::string> department;
    DepartmentUnitChoice unit;
    std::optional<std::string> method;
    PatientTypeMethodChoice choice;
  };
  for (const auto& c : std::vector<Case>{
           {"ADMITTING", DepartmentUnitChoice::UnitAdmitting, "DATA_DRIVEN",
            PatientTypeMethodChoice::DepartmentDataDriven},
           {"referring", DepartmentUnitChoice::UnitReferring, "department",
            PatientTypeMethodChoice::DepartmentDataDriven},
           {"admitting ", DepartmentUnitChoice::UnitAnswering, "Department_Data_Driven",
            PatientTypeMethodChoice::DepartmentDataDriven},
           {"", DepartmentUnitChoice::UnitAnswering, "hybrid", PatientTypeMethodChoice::Hybrid},
           {"answering", DepartmentUnitChoice::UnitAnswering, "data-driven", PatientTypeMethodChoice::Hybrid}}) {
    lpr.department_field = c.department;
    lpr.patient_type_method = c.method;
    lpr.acute_codes = {" ATA1", "ATA2"};
    lpr.acute_threshold = -1.5;
    s = patient_type_settings_from_config(lpr);
    EXPECT_EQ(s.department_unit, c.unit) << c.department.value_or("");
    EXPECT_EQ(s.method, c.choice) << c.method.value_or("");
    EXPECT_EQ(s.acute_codes, (std::vector<std::string>{" ATA1", "ATA2"}));
    EXPECT_EQ(s.acute_threshold, -1.5);
  }
}

TEST(LprCacheRequest, RawContactsFromAReducedLoaderRun) {
  config::LprComponentConfig lpr;
  lpr.lpr2_admissions_path = "lpr2/adm";
  lpr.lpr3_kontakter_path = "lpr3/kontakter";
  lpr.lpr3_kontakt_path = "lpr3/kontakt";
  std::optional<LprCacheRequestValues> seen;
  const auto contacts = collect_lpr3_raw_contacts_from_cache(lpr, {"/root"}, [&](const LprCacheRequestValues& r) {
    seen = r;
    LprCachePayload p;
    p.lpr3_raw_contacts.resize(2);
    p.lpr3_raw_contacts[1].contact_id = "K2";
    return Result<LprCachePayload>(std::move(p));
  });
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[1].contact_id, "K2");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->lpr2_admissions_path.empty());
  EXPECT_EQ(seen->roots, (std::vector<std::string>{"/root"}));
  EXPECT_TRUE(seen->keep_lpr3_raw_contacts);
  EXPECT_FALSE(seen->load_diagnoses);

  const auto failed = collect_lpr3_raw_contacts_from_cache(
      lpr, {}, [](const LprCacheRequestValues&) -> Result<LprCachePayload> { return fail("KONTAKTER unreadable"); });
  EXPECT_TRUE(failed.empty());
}

}  // namespace
}  // namespace korvane::lpr
