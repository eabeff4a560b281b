// The outcome step ("kvr"): diagnoses classified into the study's diagnosis
// categories, one outcome row per cohort child, and the follow-up and
// incidence tables to age six.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/lpr_types.h"
#include "runtime/error.h"
#include "vital/vital_step.h"

namespace korvane::outcomes {

// What one run of the step wrote and counted.
struct KvrOutcomeSummary {
  std::vector<std::string> outputs;  // file names, in writing order
  std::uint64_t evidence_rows = 0;
  std::uint64_t kvr_positive_children = 0;
  std::uint64_t blank_code_rows = 0;
  std::uint64_t relevant_rows_without_date = 0;
  std::uint64_t unmapped_code_rows = 0;
  // Relevant rows without a person id (they reach no outcome row).
  std::uint64_t blank_person_rows = 0;
};

struct KvrOutcomesResult {
  // Nothing when the configuration has no [components.lpr] table.
  std::optional<KvrOutcomeSummary> summary;
};

// Gathers the LPR2 and LPR3 diagnosis evidence (from the contact cache of
// this run when given, else the LPR step's artifacts, else the registers),
// classifies it and writes "kvr/kvr_results.parquet", "kvr/kvr_diagnoses.parquet",
// "kvr/kvr_unmapped_codes.csv" and, when the cohort base can be read, the
// seven follow-up tables. Without evidence the three outcome files are
// written without rows.
Result<KvrOutcomesResult> build_kvr_outcomes(const config::PipelineConfig& config,
                                             const std::filesystem::path& output_dir,
                                             const lpr::LprCachePayload* payload,
                                             const vital::VitalStatusInputs& vital);

// Whether build_kvr_outcomes, given a contact cache, reads the cache's unified
// contacts and episodes: only the LPR3 evidence joined through the episodes
// does. On the contact route the raw contacts serve instead, and a caller may
// free the two lists before the step runs.
bool kvr_reads_unified_contacts(const config::PipelineConfig& config);

}  // namespace korvane::outcomes
