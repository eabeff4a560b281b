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
// `registers_active` is false when none of DOD, DODSAARS and DODSAASG is
// configured (then nothing was read and the map is empty).
struct DeathOutputs {
  std::unordered_map<std::string, registers::Date> death_dates;
  bool registers_active = false;
};

// What the prepare stage hands to censoring and to the outcome step.
struct VitalStatusInputs {
  std::vector<std::string> immigration_codes;
  std::vector<std::string> emigration_codes;
  bool allow_reentry = false;
  std::optional<VndsPersonSummary> vnds;
  DeathOutputs deaths;
};

// Reads VNDS for the cohort's persons (all persons without a set; none with
// an empty set) and writes vnds_person_summary.parquet and
// vnds_unmapped_codes.csv. None when no migration register is configured;
// then both files of an earlier run are removed.
Result<std::optional<VndsPersonSummary>> build_vnds_person_summary(const config::PipelineConfig& config,
                                                                   const std::filesystem::path& output_dir,
                                                                   const registers::PersonSet* cohort_ids);

// Reads DOD, DODSAARS and DODSAASG, in that order, for the cohort's persons
// and writes dod_deaths.parquet, dodsaars_causes.csv and dodsaasg_causes.csv
// for the configured ones; the file of a register not configured is removed.
Result<DeathOutputs> build_death_outputs(const config::PipelineConfig& config, const std::filesystem::path& output_dir,
                                         const registers::PersonSet* cohort_ids);

// The VNDS code lists of the configuration (empty and false without a VNDS
// section) with the two results.
VitalStatusInputs make_vital_status_inputs(const config::PipelineConfig& config,
                                           std::optional<VndsPersonSummary> vnds, DeathOutputs deaths);

}  // namespace korvane::vital
