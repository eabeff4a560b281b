#include "lpr/lpr_cache_request.h"

#include <algorithm>
#include <initializer_list>

#include "runtime/paths.h"
#include "runtime/text.h"

namespace korvane::lpr {

namespace {

std::string ascii_lower_az(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::int32_t> pick(std::initializer_list<std::optional<std::int32_t>> years, bool smallest) {
  std::optional<std::int32_t> out;
  for (const auto& y : years) {
    if (!y) continue;
    if (!out || (smallest ? *y < *out : *y > *out)) out = y;
  }
  return out;
}

}  // namespace

PatientTypeSettingsValues patient_type_settings_from_config(const config::LprComponentConfig& lpr) {
  PatientTypeSettingsValues s;
  s.acute_codes = lpr.acute_codes;
  s.elective_codes = lpr.elective_codes;
  s.elective_threshold = lpr.elective_threshold.value_or(0.3);
  s.acute_threshold = lpr.acute_threshold.value_or(0.23);
  const std::string unit = ascii_lower_az(lpr.department_field.value_or(""));
  if (unit == "referring") {
    s.department_unit = DepartmentUnitChoice::UnitReferring;
  } else if (unit == "admitting") {
    s.department_unit = DepartmentUnitChoice::UnitAdmitting;
  }
  const std::string method = ascii_lower_az(lpr.patient_type_method.value_or(""));
  if (method == "department" || method == "data_driven" || method == "department_data_driven") {
    s.method = PatientTypeMethodChoice::DepartmentDataDriven;
  }
  return s;
}

StudyYearWindow lpr_study_years(const config::StudyConfig& study) {
  return {pick({study.data_start_year, study.baseline_start_year, study.followup_start_year}, true),
          pick({study.data_end_year, study.baseline_end_year, study.followup_end_year}, false)};
}

std::optional<LprCacheRequestValues> lpr_cache_request(const config::PipelineConfig& config,
                                                       const registers::PersonSet* persons,
                                                       const registers::BirthDateMap* birth_dates) {
  if (!config.components.lpr) return std::nullopt;
  const auto& lpr = *config.components.lpr;
  if (is_blank(lpr.lpr2_admissions_path) && is_blank(lpr.lpr3_kontakter_path)) return std::nullopt;
  LprCacheRequestValues r;
  r.stitch_window_hours = lpr.stitch_window_hours;
  r.stitch_partitions = lpr.stitch_partitions;
  r.data_start_year = config.study.data_start_year;
  r.data_end_year = config.study.data_end_year;
  r.data_min_age = config.study.data_min_age;
  r.data_max_age = config.study.data_max_age;
  r.persons = persons;
  r.birth_dates = birth_dates;
  r.study_years = lpr_study_years(config.study);
  r.roots = collect_path_values(config.base_path, config.base_paths);
  r.lpr2_admissions_path = lpr.lpr2_admissions_path;
  r.lpr2_visits_path = lpr.lpr2_visits_path;
  r.lpr3_kontakter_path = lpr.lpr3_kontakter_path;
  r.lpr3_kontakt_path = lpr.lpr3_kontakt_path;
  r.patient_types = patient_type_settings_from_config(lpr);
  r.lpr2_diagnoses_path = lpr.lpr2_diagnoses_path;
  r.lpr3_diagnoser_path = lpr.lpr3_diagnoser_path;
  r.lpr3_diagnose_path = lpr.lpr3_diagnose_path;
  r.keep_lpr3_raw_contacts =
      lpr.kvr_primary_source && (*lpr.kvr_primary_source == "contacts" || *lpr.kvr_primary_source == "contact");
  r.load_diagnoses = true;
  return r;
}

LprCacheRequestValues lpr3_raw_contacts_request(const config::LprComponentConfig& lpr,
                                                const std::vector<std::string>& roots) {
  LprCacheRequestValues r;
  r.stitch_window_hours = lpr.stitch_window_hours;
  r.stitch_partitions = lpr.stitch_partitions;
  r.roots = roots;
  r.lpr3_kontakter_path = lpr.lpr3_kontakter_path;
  r.lpr3_kontakt_path = lpr.lpr3_kontakt_path;
  r.patient_types = patient_type_settings_from_config(lpr);
  r.keep_lpr3_raw_contacts = true;
  r.load_diagnoses = false;
  return r;
}

std::vector<registers::Lpr3RawContact> collect_lpr3_raw_contacts_from_cache(const config::LprComponentConfig& lpr,
                                                                            const std::vector<std::string>& roots,
                                                                            const LprCacheLoader& loader) {
  auto cache = loader(lpr3_raw_contacts_request(lpr, roots));
  if (!cache) return {};
  return std::move(cache->lpr3_raw_contacts);
}

}  // namespace korvane::lpr
