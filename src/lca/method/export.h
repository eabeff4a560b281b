// Class assignment from a posterior matrix and the method's CSV tables:
// selection statistics, item-response probabilities, posteriors, diagnostics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lca/method/data.h"
#include "lca/method/diagnostics.h"
#include "lca/method/error.h"
#include "lca/method/fit.h"
#include "lca/method/matrix.h"

namespace korvane::lca {

// The method's export module (`export` itself is a keyword).
namespace export_ {

// Per row the first class with the strictly largest posterior (0 when none exceeds -1).
std::vector<std::uint32_t> assign_modal_class(const Matrix& posterior);
// The modal class when its posterior is at least `cutoff`, else none.
std::vector<std::optional<std::uint32_t>> assign_class_with_cutoff(const Matrix& posterior, double cutoff);

// A CSV field, double-quoted only when it holds a comma, a quote, CR or LF.
std::string csv_field(std::string_view text);

LcaStatus write_selection_stats_csv(const std::vector<LcaModelFit>& fits, const std::filesystem::path& path);
LcaStatus write_parameters_csv(const LcaModelFit& model, const std::filesystem::path& path);
LcaStatus write_posteriors_csv(const Matrix& posterior, const LcaData& data, const std::filesystem::path& path);
LcaStatus write_diagnostics_csv(const LcaDiagnostics& diagnostics, const std::filesystem::path& path);

}  // namespace export_

}  // namespace korvane::lca
