#include "artifacts/artifact_catalog.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>

#include "runtime/atomic_file.h"
#include "runtime/text.h"

namespace korvane::artifacts {
namespace {

struct Group {
  std::string_view producer;
  ArtifactRole role;
  std::vector<std::string_view> consumers;
  std::vector<std::string_view> names;
};

using R = ArtifactRole;

const std::vector<Group>& catalog_groups() {
  static const std::vector<Group> groups = {
      {"analysis", R::Diagnostic, {"orchestrator"}, {"run_manifest.json"}},
      {"analysis", R::Core, {"semicontinuous_models"}, {"analysis_dataset.parquet"}},
      {"analysis", R::Supplemental, {"analysis_reports"}, {"analysis_dataset_wide.parquet"}},
      {"analysis", R::Diagnostic, {"study_qa"},
       {"qc_summary.csv", "lca_candidate_indicators.csv", "lca_diagnostics.csv", "lca_indicator_precheck.csv"}},
      {"analysis", R::Diagnostic, {"reporting", "study_qa"},
       {"matching_outcome_qc.csv", "matching_engine_diagnostics.csv", "matching_exclusion_counts.csv"}},
      {"analysis", R::Diagnostic, {"disclosure"}, {"disclosure_report.csv"}},
      {"analysis", R::Diagnostic, {"dst"}, {"dst_export_check.csv"}},
      {"analysis", R::Core, {"reports", "study_qa"},
       {"lca_assignments.csv", "lca_class_summary.csv", "lca_params.csv", "lca_posteriors.csv",
        "lca_selection_stats.csv"}},
      {"analysis", R::Export, {"reports", "study_qa"},
       {"lca_posterior_confidence.svg", "lca_selection_stats.svg", "lca_class_prevalence.svg",
        "lca_profile_heatmap.svg"}},
      {"analysis", R::Export, {"reporting"},
       {"descriptive_plots.pdf", "descriptive_plots.png", "descriptive_plots.svg", "report.md"}},
      {"analysis", R::Export, {"reporting", "dst"},
       {"table1_presentation.csv", "table1_manuscript.csv", "table_s4_table1_variable_crosswalk.csv",
        "matching_implementation.csv", "matching_ratio_distribution.csv", "matching_love_plot.csv",
        "matching_tier_birth_date_distance.csv", "matching_flow_diagram_counts.csv"}},
      {"analysis", R::Supplemental, {"reporting", "dst"},
       {"table1_continuous.csv", "table1_categorical.csv", "table_s1_balance_pre_post.csv",
        "table_s2_matching_by_index_year_region.csv", "table_s3_matched_vs_unmatched_exposed.csv",
        "matching_balance.csv", "matching_tier_balance.csv", "matching_overlap_quantiles.csv",
        "matching_index_year_distribution.csv"}},
      {"cohort", R::Core, {"analysis", "study_qa"}, {"cohort_censoring.parquet"}},
      {"cohort", R::Supplemental, {"cohort"},
       {"mfr_child_birth_fact.parquet", "mfr_parent_fact.parquet", "mfr_parent_links.parquet"}},
      {"cohort", R::Core, {"analysis"}, {"analysis_component_full.parquet", "analysis_component_matched.parquet"}},
      {"cohort", R::Core, {"analysis", "matching"}, {"cohort_analysis.parquet"}},
      {"cohort", R::Diagnostic, {"study_qa"}, {"cohort_diagnostics.csv", "cohort_table.csv"}},
      {"cohort_base", R::Core, {"analysis", "matching"}, {"cohort_base.parquet"}},
      {"cohort_base", R::Diagnostic, {"study_qa"}, {"bef_snapshots.csv", "bef_snapshot_qc.csv"}},
      {"components", R::Core, {"analysis"}, {"component_panel.parquet"}},
      {"components", R::Diagnostic, {"study_qa"}, {"component_coverage.csv", "cost_validation.csv"}},
      {"hospital_drugs", R::Core, {"analysis"},
       {"hospital_drug_atc.parquet", "hospital_drug_products.parquet", "hospital_drugs_usage.parquet"}},
      {"hospital_drugs", R::Diagnostic, {"study_qa"}, {"hospital_drug_lookup.csv"}},
      {"kvr", R::Core, {"analysis", "matching"}, {"kvr_results.parquet"}},
      {"kvr", R::Core, {"analysis", "study_qa"},
       {"kvr_diagnoses.parquet", "annual_first_kvr_incidence.csv", "birth_cohort_followup_to_age6.csv",
        "first_kvr_chapter_distribution.csv", "kvr_age_at_first_diagnosis.csv",
        "kvr_followup_censoring_summary.csv", "birth_cohort_kvr_by_age6.csv", "birth_cohort_kvr_by_age6_sex.csv"}},
      {"kvr", R::Diagnostic, {"study_qa"}, {"kvr_unmapped_codes.csv"}},
      {"lpr", R::Core, {"analysis"}, {"lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet"}},
      {"lpr", R::Core, {"kvr"},
       {"lpr2_admission_index.parquet", "lpr2_diagnoses.parquet", "lpr3_diagnoses.parquet"}},
      {"lpr", R::Supplemental, {"analysis"}, {"lpr_cost_placeholder.parquet"}},
      {"lpr", R::Supplemental, {"kvr"}, {"lpr3_raw_contacts.parquet"}},
      {"lpr_proxy", R::Core, {"analysis"}, {"lpr_proxy_usage.parquet"}},
      {"models", R::Core, {"semicontinuous_models"}, {"model_ready_costs.parquet"}},
      {"models", R::Diagnostic, {"study_qa"},
       {"model_fit_calibration.csv", "model_fit_coefficients.csv", "model_fit_components.csv",
        "model_fit_cv_ranking.csv", "model_fit_cv_summary.csv", "model_fit_in_sample.csv",
        "model_fit_information_criteria.csv", "model_fit_tweedie_cv_ranking.csv", "model_fit_tweedie_ic.csv",
        "model_mtp_calibration_bins.csv", "model_mtp_posterior_params.csv", "model_mtp_summary.csv"}},
      {"models", R::Export, {"reporting"}, {"model_fit_tables.md"}},
      {"population", R::Core, {"matching", "analysis"}, {"relations_index.parquet"}},
      {"population", R::Diagnostic, {"study_qa"}, {"population_qc.csv"}},
      {"prescriptions", R::Core, {"analysis"}, {"lmdb_usage.parquet"}},
      {"prescriptions", R::Supplemental, {"analysis"}, {"lmdb_cost_placeholder.parquet"}},
      {"primary_sector", R::Core, {"analysis"}, {"primary_sector_usage.parquet"}},
      {"primary_sector", R::Supplemental, {"analysis"}, {"primary_sector_ssko_usage.parquet"}},
      {"vital", R::Core, {"analysis", "study_qa"}, {"dod_deaths.parquet", "vnds_person_summary.parquet"}},
      {"vital", R::Diagnostic, {"study_qa"}, {"dodsaars_causes.csv", "dodsaasg_causes.csv", "vnds_unmapped_codes.csv"}},
  };
  return groups;
}

struct NamedPlacement {
  std::string_view directory;
  std::vector<std::string_view> names;
};

const std::vector<NamedPlacement>& named_placements() {
  static const std::vector<NamedPlacement> placements = {
      {"reports",
       {"descriptive_plots.pdf", "descriptive_plots.png", "descriptive_plots.svg", "matching_balance.csv",
        "matching_engine_diagnostics.csv", "matching_exclusion_counts.csv", "matching_flow_diagram_counts.csv",
        "matching_implementation.csv", "matching_index_year_distribution.csv", "matching_love_plot.csv",
        "matching_overlap_quantiles.csv", "matching_ratio_distribution.csv", "matching_tier_balance.csv",
        "matching_tier_birth_date_distance.csv", "report.md", "table1_categorical.csv", "table1_continuous.csv",
        "table1_manuscript.csv", "table1_presentation.csv", "table_s1_balance_pre_post.csv",
        "table_s2_matching_by_index_year_region.csv", "table_s3_matched_vs_unmatched_exposed.csv",
        "table_s4_table1_variable_crosswalk.csv"}},
      {"diagnostics",
       {"bef_snapshot_qc.csv", "bef_snapshots.csv", "cohort_diagnostics.csv", "cohort_table.csv",
        "cost_validation.csv", "dodsaars_causes.csv", "dodsaasg_causes.csv", "hospital_drug_lookup.csv",
        "kvr_unmapped_codes.csv", "matching_outcome_qc.csv", "population_qc.csv", "qc_summary.csv",
        "vnds_unmapped_codes.csv"}},
      {"models",
       {"lca_assignments.csv", "lca_candidate_indicators.csv", "lca_class_prevalence.svg", "lca_class_summary.csv",
        "lca_diagnostics.csv", "lca_indicator_precheck.csv", "lca_params.csv", "lca_posterior_confidence.svg",
        "lca_posteriors.csv", "lca_profile_heatmap.svg", "lca_selection_stats.csv", "lca_selection_stats.svg",
        "model_fit_calibration.csv", "model_fit_coefficients.csv", "model_fit_components.csv",
        "model_fit_cv_ranking.csv", "model_fit_cv_summary.csv", "model_fit_in_sample.csv",
        "model_fit_information_criteria.csv", "model_fit_tables.md", "model_fit_tweedie_cv_ranking.csv",
        "model_fit_tweedie_ic.csv"}},
      {"datasets",
       {"analysis_component_full.parquet", "analysis_component_matched.parquet", "analysis_dataset.parquet",
        "analysis_dataset_wide.parquet", "cohort_analysis.parquet", "model_ready_costs.parquet"}},
      {"core", {"dod_deaths.parquet", "vnds_person_summary.parquet"}},
      {"cohort", {"cohort_censoring.parquet"}},
      {"handoff/dst", {"dst_export_check.csv"}},
      {"disclosure", {"disclosure_report.csv"}},
  };
  return placements;
}

std::string_view producer_directory(std::string_view producer) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kDirs = {{
      {"analysis", "reports"},
      {"cohort", "cohort"},
      {"cohort_base", "cohort"},
      {"components", "components"},
      {"dod", "vital"},
      {"vnds", "vital"},
      {"vital", "vital"},
      {"hospital_drugs", "hospital_drugs"},
      {"kvr", "kvr"},
      {"lpr", "lpr"},
      {"lpr_proxy", "lpr"},
      {"models", "models"},
      {"population", "core"},
      {"prescriptions", "prescriptions"},
      {"primary_sector", "primary_sector"},
      {"", ""},
  }};
  for (const auto& [p, d] : kDirs)
    if (!p.empty() && p == producer) return d;
  return producer;
}

std::string to_slashes(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// An unsigned decimal that fits 8 bits: optional '+', then digits only.
std::optional<unsigned> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return v;
}

ArtifactCatalogEntry rule_entry(std::string_view key, std::string_view producer, ArtifactRole role) {
  return ArtifactCatalogEntry{std::string(key), std::string(producer), {}, 1, role};
}

}  // namespace

std::string_view artifact_role_text(ArtifactRole role) {
  switch (role) {
    case ArtifactRole::Core: return "core";
    case ArtifactRole::Supplemental: return "supplemental";
    case ArtifactRole::Diagnostic: return "diagnostic";
    case ArtifactRole::Export: return "export";
  }
  return "core";
}

std::vector<std::string_view> artifact_catalog_names() {
  std::vector<std::string_view> names;
  for (const auto& g : catalog_groups())
    for (auto n : g.names) names.push_back(n);
  return names;
}

std::optional<ArtifactCatalogEntry> artifact_catalog_lookup(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view key = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (const auto& g : catalog_groups()) {
    for (auto n : g.names) {
      if (n == key) {
        ArtifactCatalogEntry e{std::string(n), std::string(g.producer), {}, 1, g.role};
        for (auto c : g.consumers) e.downstream_consumers.emplace_back(c);
        return e;
      }
    }
  }
  constexpr std::string_view kAtcPrefix = "lmdb_atc_level";
  constexpr std::string_view kParquet = ".parquet";
  if (key.size() >= kAtcPrefix.size() + kParquet.size() && key.starts_with(kAtcPrefix) && key.ends_with(kParquet)) {
    const auto n = parse_u8(key.substr(kAtcPrefix.size(), key.size() - kAtcPrefix.size() - kParquet.size()));
    if (n && *n >= 1 && *n <= 7) return rule_entry(key, "prescriptions", ArtifactRole::Core);
  }
  const auto dot = key.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = key.substr(dot + 1);
    const std::string_view stem = key.substr(0, dot);
    static constexpr std::array<std::string_view, 4> kExts = {"csv", "png", "pdf", "svg"};
    static constexpr std::array<std::string_view, 6> kStems = {
        "descriptive_gap_by_kvr",        "descriptive_annual_by_kvr",       "descriptive_ageband_by_kvr",
        "descriptive_component_by_kvr",  "descriptive_annual_sex_by_kvr",   "descriptive_component_gap_by_kvr"};
    if (std::find(kExts.begin(), kExts.end(), ext) != kExts.end() &&
        std::find(kStems.begin(), kStems.end(), stem) != kStems.end()) {
      return rule_entry(key, "analysis", ArtifactRole::Export);
    }
  }
  return std::nullopt;
}

std::string artifact_relative_path(std::string_view file_name) {
  if (file_name.find('/') != std::string_view::npos || file_name.find('\\') != std::string_view::npos) {
    return to_slashes(file_name);
  }
  if (file_name == "run_manifest.json") return std::string(file_name);
  const auto entry = artifact_catalog_lookup(file_name);
  if (!entry) return std::string(file_name);
  for (const auto& placement : named_placements()) {
    for (auto n : placement.names) {
      if (n == file_name) return fmt::format("{}/{}", placement.directory, file_name);
    }
  }
  return fmt::format("{}/{}", producer_directory(entry->producer_step), file_name);
}

std::filesystem::path artifact_path(const std::filesystem::path& stage_output_dir, std::string_view file_name) {
  return stage_output_dir / artifact_relative_path(file_name);
}

std::filesystem::path population_artifact_relative_path(const std::filesystem::path& output_dir,
                                                        std::string_view file_name) {
  if (file_name.find('/') != std::string_view::npos || file_name.find('\\') != std::string_view::npos) {
    return output_dir / to_slashes(file_name);
  }
  std::string_view dir;
  if (file_name == "population_qc.csv") {
    dir = "diagnostics";
  } else if (file_name == "akm_background.csv" || file_name == "ind_background.csv" ||
             file_name == "mfr_background.csv" || file_name == "uddf_background.csv") {
    dir = "optional";
  } else if (file_name == "relations_index.parquet") {
    dir = "core";
  }
  if (dir.empty()) return output_dir / std::string(file_name);
  return output_dir / fmt::format("{}/{}", dir, file_name);
}

std::filesystem::path results_dir_for(const std::filesystem::path& prepare_output_dir) {
  const std::filesystem::path p = prepare_output_dir.has_filename() ? prepare_output_dir
                                                                     : prepare_output_dir.parent_path();
  const std::string last = p.filename().string();
  if (last == "prepare") return p.parent_path() / "results";
  if (last == "prepare_outputs") return p.parent_path() / "results_outputs";
  return prepare_output_dir / "results";
}

Result<std::vector<OutputFileRecord>> report_output_inventory(const std::filesystem::path& output_dir) {
  namespace fs = std::filesystem;
  const std::string root_text = output_dir.string();
  if (!is_valid_utf8(root_text)) {
    return fail(fmt::format("invalid config for report.output_dir: path contains non-UTF-8 bytes: {}", root_text));
  }
  std::vector<OutputFileRecord> records;
  std::vector<fs::path> pending{output_dir};
  std::set<std::pair<std::uint64_t, std::uint64_t>> visited;  // (device, inode) of walked directories
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !visited.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(fmt::format("{}: {}", dir.string(), ec.message()));
      const fs::directory_entry& entry = *it;
      const std::string text = entry.path().string();
      if (!is_valid_utf8(text)) return fail(fmt::format("non-UTF8 path: {}", text));
      std::error_code type_ec;
      if (entry.is_directory(type_ec)) {
        pending.push_back(entry.path());
        continue;
      }
      if (!entry.is_regular_file(type_ec)) continue;  // broken links and special files
      // A temporary is a write still under way (another run's, when two
      // share the folder) or given up; it is no output, and may be gone by
      // the time it would be measured.
      if (is_temporary_name(entry.path().filename().string())) continue;
      OutputFileRecord record;
      std::string rel = text;
      const std::string prefix = root_text.ends_with('/') ? root_text : root_text + "/";
      if (rel.starts_with(prefix)) rel = rel.substr(prefix.size());
      std::replace(rel.begin(), rel.end(), '\\', '/');
      record.path = std::move(rel);
      std::error_code size_ec;
      record.size_bytes = entry.file_size(size_ec);
      if (size_ec) return fail(fmt::format("{}: {}", text, size_ec.message()));
      struct stat fst {};
      if (::stat(entry.path().c_str(), &fst) == 0 && fst.st_mtim.tv_sec >= 0) {
        record.modified_unix_seconds = static_cast<std::uint64_t>(fst.st_mtim.tv_sec);
      }
      records.push_back(std::move(record));
    }
  }
  std::sort(records.begin(), records.end(),
            [](const OutputFileRecord& a, const OutputFileRecord& b) { return a.path < b.path; });
  for (auto& r : records) {
    if (const auto entry = artifact_catalog_lookup(r.path)) {
      r.producer_step = entry->producer_step;
      r.schema_version = entry->schema_version;
      r.artifact_role = std::string(artifact_role_text(entry->artifact_role));
      r.downstream_consumers = entry->downstream_consumers;
    }
  }
  return records;
}

}  // namespace korvane::artifacts
