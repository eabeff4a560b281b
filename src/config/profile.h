// The profile label of a run and the listing of the study environment
// variables shown in configuration banners.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/sections.h"

namespace korvane::config {

// "default", or parts "tariff_{scheme}", "p{n}", "e{n}" joined by "__" with
// every character outside [A-Za-z0-9_-] replaced by "_".
std::string cost_scheme_label(const std::optional<AnalysisConfig>& analysis);

// One banner row ("overrides", names of the set STUDY_ variables joined by
// "," or "none").
std::vector<std::pair<std::string, std::string>> active_study_env_overrides();

}  // namespace korvane::config
