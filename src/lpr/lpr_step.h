// The patient-register step: the contact cache and the artifacts written
// from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "config/pipeline_config.h"
#include "lpr/lpr_types.h"
#include "registers/keep_filters.h"
#include "runtime/error.h"

namespace korvane::lpr {

// What the artifact writers report; the prepare stage only holds it.
struct LprArtifactsResult {
  std::uint64_t files_written = 0;
};

struct Lpr3RouteCounts {
  std::uint64_t cache_diagnoses = 0;
  std::uint64_t artifact_diagnoses = 0;
  std::uint64_t register_diagnoses = 0;
};

// None when no contact source is configured.
Result<std::optional<LprCachePayload>> load_lpr_cache(const config::PipelineConfig& config,
                                                      const registers::PersonSet* cohort_ids,
                                                      const registers::BirthDateMap* birth_dates);

Result<LprArtifactsResult> write_lpr_cache_artifacts(const std::filesystem::path& output_dir,
                                                     const LprCachePayload* payload);

Result<LprArtifactsResult> write_cost_placeholder(const std::filesystem::path& output_dir,
                                                  const LprCachePayload* payload);

Result<Lpr3RouteCounts> check_lpr3_evidence_routes(const config::PipelineConfig& config,
                                                   const std::filesystem::path& output_dir,
                                                   const LprCachePayload* payload);

}  // namespace korvane::lpr
