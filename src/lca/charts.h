// The four SVG charts of the latent class analysis: model selection, class
// prevalence, posterior confidence and the profile heatmap. Each chart is one
// standalone document built in memory and written in one piece into the
// "models" folder of the analysis output directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lca/method/fit.h"
#include "lca/method/matrix.h"
#include "runtime/error.h"

namespace korvane::lca {

// Replaces "&", "<" and ">" (in this order) by their entities.
std::string xml_escape(std::string_view text);

// The chart documents.
std::string render_model_selection_chart(const std::vector<LcaModelFit>& fits);
std::string render_class_prevalence_chart(const std::vector<double>& pi);
std::string render_posterior_confidence_chart(const Matrix& posterior, const std::vector<std::uint32_t>& modal);
std::string render_profile_heatmap_chart(const LcaModelFit& model);

// Where a chart or table of the analysis goes: <analysis dir>/models/<file name>.
std::filesystem::path analysis_artifact_path(const std::filesystem::path& analysis_dir, std::string_view file_name);

// Write the charts into <analysis dir>/models (the folder must exist); a failed
// write gives the chart's own message with the system's error text.
Status write_model_selection_chart(const std::filesystem::path& analysis_dir, const std::vector<LcaModelFit>& fits);
Status write_class_prevalence_chart(const std::filesystem::path& analysis_dir, const std::vector<double>& pi);
Status write_posterior_confidence_chart(const std::filesystem::path& analysis_dir, const Matrix& posterior,
                                        const std::vector<std::uint32_t>& modal);
Status write_profile_heatmap_chart(const std::filesystem::path& analysis_dir, const LcaModelFit& model);

}  // namespace korvane::lca
