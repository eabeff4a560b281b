// The patient-register step: the contact cache and the artifacts written
// from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/lpr_types.h"
// What the outcome step takes from this step besides the cache: the evidence
// routes, the LPR2 diagnosis evidence, the LPR3 diagnoses read from the
// registers, the readers of this step's artifacts and the reduced loader run
// that gathers the joined LPR3 contacts.
#include "lpr/cache_loading.h"
#include "lpr/lpr2_diagnosis_evidence.h"
#include "lpr/lpr3_evidence_routes.h"
#include "lpr/lpr3_register_diagnoses.h"
#include "lpr/lpr_cache_request.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_unified_artifacts.h"
#include "registers/keep_filters.h"
#include "runtime/error.h"

namespace korvane::lpr {

// What the artifact writers report; the prepare stage only holds it.
struct LprArtifactsResult {
  std::uint64_t files_written = 0;
  std::vector<std::string> files;  // bare file names, in the order written
};

// None when no contact source is configured.
Result<std::optional<LprCachePayload>> load_lpr_cache(const config::PipelineConfig& config,
                                                      const registers::PersonSet* cohort_ids,
                                                      const registers::BirthDateMap* birth_dates);

// Writes "lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet" and
// the diagnosis artifacts of the cache. Without a cache, earlier files are
// removed so no later step reads them as this run's.
Result<LprArtifactsResult> write_lpr_cache_artifacts(const std::filesystem::path& output_dir,
                                                     const LprCachePayload* payload);

// Writes "lpr_cost_placeholder.parquet" when the cache has episodes;
// otherwise removes an earlier run's file.
Result<LprArtifactsResult> write_cost_placeholder(const std::filesystem::path& output_dir,
                                                  const LprCachePayload* payload);

// Runs the inpatient-contact and episode routes over the LPR3 diagnoses
// (cache, else artifact, else registers) and counts how far they agree;
// none when the LPR3 diagnosis paths or an input list is missing. A missing
// or unusable artifact counts as empty; LPR3 registers that have to be read
// and cannot be fail the check with the files named.
Result<std::optional<Lpr3EvidenceRouteCounts>> check_lpr3_evidence_routes(const config::PipelineConfig& config,
                                                                          const std::filesystem::path& output_dir,
                                                                          const LprCachePayload* payload);

}  // namespace korvane::lpr
