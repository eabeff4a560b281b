// The vital step: migrations (VNDS), deaths (DOD) and causes of death
// (DODSAARS, DODSAASG) of the cohort's persons, and what censoring and the
// outcome step take from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/pipeline_config.h"
#include "registers/calendar.h"
#include "registers/keep_filters.h"
#include "registers/records.h"
#include "runtime/error.h"

namespace korvane::vital {

// Per-person migration events, each person's records in read order.
struct VndsPersonSummary {
  std::unordered_map<std::string, std::vector<registers::VndsRecord>> events_by_person;
};

// The earliest death date of each person with a dated death record.
struct DeathOutputs {
  std::unordered_map<std::string, registers::Date> death_dates;
};

// What the prepare stage hands to censoring and to the outcome step.
struct VitalStatusInputs {
  std::vector<std::string> immigration_codes;
  std::vector<std::string> emigration_codes;
  bool allow_reentry = false;
  std::optional<VndsPersonSummary> vnds;
  DeathOutputs deaths;
};

// None when no migration register is configured.
Result<std::optional<VndsPersonSummary>> build_vnds_person_summary(const config::PipelineConfig& config,
                                                                   const std::filesystem::path& output_dir,
                                                                   const registers::PersonSet* cohort_ids);

Result<DeathOutputs> build_death_outputs(const config::PipelineConfig& config, const std::filesystem::path& output_dir,
                                         const registers::PersonSet* cohort_ids);

// The VNDS code lists of the configuration (empty and false without a VNDS
// section) with the two results.
VitalStatusInputs make_vital_status_inputs(const config::PipelineConfig& config,
                                           std::optional<VndsPersonSummary> vnds, DeathOutputs deaths);

}  // namespace korvane::vital
