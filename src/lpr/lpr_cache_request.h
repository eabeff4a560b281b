// What the LPR step asks of the contact cache loader, built from the
// configuration: whether the study uses the patient registers at all, the
// file roots, register paths, the study year window, the patient-type and
// stitching settings, and whether the joined LPR3 contacts stay in the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/lpr_types.h"
#include "registers/keep_filters.h"
#include "runtime/error.h"

namespace korvane::lpr {

// Which department unit of a contact the classification reads.
enum class DepartmentUnitChoice : std::uint8_t { UnitAnswering = 0, UnitReferring = 1, UnitAdmitting = 2 };
enum class PatientTypeMethodChoice : std::uint8_t { Hybrid = 0, DepartmentDataDriven = 1 };

// The patient-type classification settings as configured.
struct PatientTypeSettingsValues {
  std::vector<std::string> acute_codes;
  std::vector<std::string> elective_codes;
  double elective_threshold = 0.3;
  double acute_threshold = 0.23;
  DepartmentUnitChoice department_unit = DepartmentUnitChoice::UnitAnswering;
  PatientTypeMethodChoice method = PatientTypeMethodChoice::Hybrid;
  bool operator==(const PatientTypeSettingsValues&) const = default;
};

// Lists copied as written; thresholds default to 0.3 and 0.23;
// `department_field` "referring"/"admitting" (ASCII case ignored, no
// trimming), else the answering unit; `patient_type_method` "department",
// "data_driven" or "department_data_driven", else hybrid.
PatientTypeSettingsValues patient_type_settings_from_config(const config::LprComponentConfig& lpr);

// The widest span of years the study mentions; an open side has none.
struct StudyYearWindow {
  std::optional<std::int32_t> first;
  std::optional<std::int32_t> last;
  bool operator==(const StudyYearWindow&) const = default;
};
StudyYearWindow lpr_study_years(const config::StudyConfig& study);

// Every input of one loader run, in the order the loader takes them.
struct LprCacheRequestValues {
  std::optional<std::int64_t> stitch_window_hours;
  std::optional<std::uint64_t> stitch_partitions;
  std::optional<std::int32_t> data_start_year;
  std::optional<std::int32_t> data_end_year;
  std::optional<std::int32_t> data_min_age;
  std::optional<std::int32_t> data_max_age;
  const registers::PersonSet* persons = nullptr;
  const registers::BirthDateMap* birth_dates = nullptr;
  StudyYearWindow study_years;
  std::vector<std::string> roots;
  std::string lpr2_admissions_path;
  std::string lpr2_visits_path;
  std::string lpr3_kontakter_path;
  std::string lpr3_kontakt_path;
  PatientTypeSettingsValues patient_types;
  std::optional<std::string> lpr2_diagnoses_path;
  std::optional<std::string> lpr3_diagnoser_path;
  std::optional<std::string> lpr3_diagnose_path;
  bool keep_lpr3_raw_contacts = false;
  bool load_diagnoses = true;
};

// None when there is no [components.lpr] table or both contact sources
// (LPR2 admissions, LPR3 KONTAKTER) are blank: the step has nothing to do.
std::optional<LprCacheRequestValues> lpr_cache_request(const config::PipelineConfig& config,
                                                       const registers::PersonSet* persons,
                                                       const registers::BirthDateMap* birth_dates);

// The reduced run that only gathers the joined LPR3 contacts: the LPR3
// contact pair, no LPR2 contacts, no diagnoses, no years, ages or filters.
LprCacheRequestValues lpr3_raw_contacts_request(const config::LprComponentConfig& lpr,
                                                const std::vector<std::string>& roots);

// Runs the contact cache loader for one request.
using LprCacheLoader = std::function<Result<LprCachePayload>(const LprCacheRequestValues&)>;

// The joined LPR3 contacts of a reduced loader run, in the loader's order;
// empty when the loader fails (the caller then goes on without them).
std::vector<registers::Lpr3RawContact> collect_lpr3_raw_contacts_from_cache(const config::LprComponentConfig& lpr,
                                                                            const std::vector<std::string>& roots,
                                                                            const LprCacheLoader& loader);

}  // namespace korvane::lpr
