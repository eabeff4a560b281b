// The patient-register inputs the outcome step rebuilds itself when this run
// holds no contact cache and the LPR step's artifacts cannot be read: the
// contact cache loader run over the LPR3 contact registers only. Every other
// source (the evidence routes, the LPR2 evidence, the LPR3 diagnoses and the
// artifact readers) is the LPR step's own (lpr/lpr_step.h).
#pragma once

#include <string>
#include <vector>

#include "config/pipeline_config.h"
#include "lpr/lpr_step.h"
#include "registers/records.h"
#include "runtime/error.h"

namespace korvane::outcomes {

struct UnifiedContactsAndEpisodes {
  std::vector<lpr::LprContact> contacts;
  std::vector<lpr::LprEpisode> episodes;
};

// Runs the contact cache loader over `base_paths` with no LPR2 paths, the two
// LPR3 contact paths, the patient-type and stitching settings of
// [components.lpr], no diagnosis paths, no keep filter and no study years,
// joined contacts retained and diagnoses not loaded, and keeps its contacts
// and episodes. A loader failure is returned, naming the file.
Result<UnifiedContactsAndEpisodes> rebuild_unified_contacts(const config::PipelineConfig& config,
                                                            const std::vector<std::string>& base_paths);

// The joined LPR3 contacts of the same loader run. A loader failure is
// returned, naming the file, never an empty list.
Result<std::vector<registers::Lpr3RawContact>> rebuild_lpr3_raw_contacts(const config::PipelineConfig& config,
                                                                         const std::vector<std::string>& base_paths);

}  // namespace korvane::outcomes
