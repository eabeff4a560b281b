// The core sections of the pipeline configuration: [pipeline],
// [orchestrator], [study], [population_files], [cohort] with its register
// sub-tables, [missingness], and [analysis] with [analysis.table1] and
// [analysis.lca]. Members are declared in key order: the order binds the
// array form of a section, the key list of reading errors and the order in
// which the writers print the keys.
//
// A default-constructed record holds the values of absent keys. Where the
// value of a whole absent section differs, a named function gives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"
#include "config/record_reader.h"

namespace korvane::config {

// The two step lists are plain vectors, so an absent key and an explicitly empty list look the
// same here. Code that has to tell them apart would need an optional.
struct PipelineRunConfig {
  std::vector<std::string> steps;
  bool resume_from_manifest = true;
  std::vector<std::string> force_steps;
  // Three states: true, false and not given. Test has_value() before reading it, because an empty
  // optional is not the same as false.
  std::optional<bool> progress;
  std::optional<std::string> log_level;
  CohortSource cohort_source = CohortSource::Build;
  // The defaulted comparison covers every member, so a new field takes part in equality without
  // further work.
  bool operator==(const PipelineRunConfig&) const = default;
};

struct OrchestratorConfig {
  std::optional<bool> resume_prepare_stage;
  std::optional<bool> resume_analysis_stage;
  bool operator==(const OrchestratorConfig&) const = default;
};

struct StudyConfig {
  std::string name = "tamsel";
  std::int32_t price_year = 2015;
  double discount_rate = 0.03;
  // Stays empty when [study] is present but omits the key. The years come from section_default()
  // only when the whole section is missing, so adding a bare [study] to a file changes the result.
  std::optional<std::int32_t> data_start_year;
  std::optional<std::int32_t> data_end_year;
  std::optional<std::int32_t> baseline_start_year;
  std::optional<std::int32_t> baseline_end_year;
  std::optional<std::int32_t> followup_start_year;
  std::optional<std::int32_t> followup_end_year;
  std::optional<std::int32_t> data_min_age;
  std::optional<std::int32_t> data_max_age;

  // The section when the file has no [study]: the years 1994 to 2024.
  static StudyConfig section_default();
  bool operator==(const StudyConfig&) const = default;
};

// The base source starts as PopulationFiles while the file paths start empty, so a default record
// selects files without naming one.
struct PopulationFilesConfig {
  PopulationBaseSource base_source = PopulationBaseSource::PopulationFiles;
  std::optional<std::string> population1;
  std::optional<std::string> population2;
  std::optional<std::string> population3;
  std::optional<std::string> population4;
  std::optional<std::string> relation_pop2;
  std::optional<std::string> relation_pop4;
  std::optional<std::string> public_stats_csv;
  std::optional<std::int32_t> public_stats_year;
  std::optional<std::string> universe_mode;
  std::vector<std::string> universe_populations;
  bool include_relation_ids = false;
  bool operator==(const PopulationFilesConfig&) const = default;
};

struct BefConfig {
  std::string source_path;
  SourceFormat source_format = SourceFormat::Sas7bdat;
  std::optional<std::string> reference_date;
  bool snapshot_overlap_qc = false;
  bool parallel_snapshots = true;
  bool operator==(const BefConfig&) const = default;
};

struct VndsConfig {
  std::string source_path;
  SourceFormat source_format = SourceFormat::Sas7bdat;
  // Empty in a default-constructed record, unlike the record from created_default(), which carries
  // "I" here and "U" in the next list.
  std::vector<std::string> immigration_codes;
  std::vector<std::string> emigration_codes;
  // The default is the opposite of what created_default() sets. Which of the two built the record
  // therefore decides whether re-entry is allowed when nobody set it.
  bool allow_reentry = false;

  // The sub-table the override step creates: codes "I" and "U", re-entry allowed.
  static VndsConfig created_default();
  bool operator==(const VndsConfig&) const = default;
};

// A register sub-table of a path and a format.
struct RegisterSourceConfig {
  // Base of the four register types below. They inherit its comparison, which looks at these two
  // fields alone, so a field added to a derived type also needs an operator== there to be
  // compared.
  std::string source_path;
  SourceFormat source_format = SourceFormat::Sas7bdat;
  bool operator==(const RegisterSourceConfig&) const = default;
};
// A type of its own, though it adds nothing, which lets dod_spec() return a spec distinct from
// those of the other registers.
struct DodConfig : RegisterSourceConfig {};
struct DodsaarsConfig : RegisterSourceConfig {};
struct DodsaasgConfig : RegisterSourceConfig {};
// Shared by akm, uddf and mfr in CohortConfig, so a field added here appears in all three
// sub-tables.
struct BackgroundRegisterConfig : RegisterSourceConfig {};

struct CohortConfig {
  std::string exposure_definition = "primary";
  std::string severity_threshold = "moderate";
  // Held in eight bits, so the three numbers of this group range from 0 to 255 and cannot be
  // negative. Arithmetic on them is promoted to int.
  std::uint8_t age_at_dx_min = 0;
  std::uint8_t age_at_dx_max = 5;
  std::uint8_t baseline_years = 5;
  bool require_full_baseline = true;
  // An empty optional means that there is no such sub-table. This differs from a present BefConfig
  // whose fields all hold their defaults.
  std::optional<BefConfig> bef;
  std::optional<VndsConfig> vnds;
  std::optional<DodConfig> dod;
  std::optional<DodsaarsConfig> dodsaars;
  std::optional<DodsaasgConfig> dodsaasg;
  std::optional<BackgroundRegisterConfig> akm;
  std::optional<BackgroundRegisterConfig> uddf;
  std::optional<BackgroundRegisterConfig> mfr;
  bool operator==(const CohortConfig&) const = default;
};

struct MissingnessConfig {
  std::string parent_missing_strategy = "category";
  std::string covariate_missing_strategy = "indicator";
  bool allow_partial_history = true;
  std::string coverage_gaps = "flag_only";
  // Optional, yet filled from the start: a default record holds 2005, and the empty state has to
  // be set on purpose.
  std::optional<std::int32_t> municipal_services_available_from = 2005;
  bool operator==(const MissingnessConfig&) const = default;
};

struct Table1Config {
  bool enabled = true;
  // Like the municipal year above, this starts with a value, so an empty group is a deliberate
  // choice and not the result of leaving the key out.
  std::optional<std::string> reference_group = std::string("control");
  bool include_missing_categorical = true;
  std::string missing_label = "(missing)";
  // The function runs for each record that is built without a value for this field, so every such
  // record owns its own copy of the list and may change it freely.
  std::vector<std::string> continuous_columns = default_continuous_columns();
  std::vector<std::string> categorical_columns = default_categorical_columns();

  static std::vector<std::string> default_continuous_columns();
  static std::vector<std::string> default_categorical_columns();
  bool operator==(const Table1Config&) const = default;
};

// The [analysis.table1] record of the default analysis section.
Table1Config default_covariates();

struct LcaAnalysisConfig {
  bool enabled = true;
  std::uint64_t k_min = 2;
  std::uint64_t k_max = 6;
  std::uint64_t max_iter = 500;
  // Equality compares the doubles exactly, so 0.000001 and a value differing in the last bit make
  // two records unequal, and a NaN makes a record unequal even to itself.
  double tol = 0.000001;
  std::uint64_t n_restarts = 50;
  std::uint64_t ll_replication_target = 20;
  // Holds 42 unless replaced. An empty seed is a separate state that code using this record has to
  // handle.
  std::optional<std::uint64_t> seed = 42;
  double assignment_cutoff = 0.7;
  bool operator==(const LcaAnalysisConfig&) const = default;
};

// Most settings here are optionals without a value, which keeps "not given" visible to the code
// that uses them. The exceptions are the two lists, which start empty, and the table1 and lca
// records, which start filled.
struct AnalysisConfig {
  std::optional<std::string> input_dir;
  std::optional<std::string> output_dir;
  std::optional<std::string> safe_export_dir;
  std::optional<std::uint64_t> disclosure_min_cell;
  std::optional<bool> run_disclosure_check;
  std::optional<std::uint64_t> top_n_atc;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::optional<std::int32_t> primary_max_age_dx;
  std::optional<std::int32_t> expanded_max_age_dx;
  std::optional<std::int32_t> exposure_start_year;
  std::optional<std::int32_t> exposure_end_year;
  std::optional<std::int32_t> cumulative_entry_end_year;
  std::optional<std::int32_t> follow_up_years;
  std::optional<std::int32_t> match_caliper_days;
  std::vector<std::uint64_t> match_ratios;
  std::optional<std::uint64_t> bootstrap_iter;
  std::optional<std::uint64_t> bootstrap_seed;
  std::vector<double> discount_rates;
  std::optional<std::string> tariff_profile;
  std::optional<double> lpr_episode_weight;
  std::optional<double> lpr_contact_weight;
  std::optional<double> lmdb_dispense_weight;
  std::optional<double> lmdb_package_weight;
  std::optional<double> primary_contact_weight;
  std::optional<double> primary_service_weight;
  // Taken from default_covariates() and not from the initialisers of Table1Config, so look at both
  // places when a default of this table changes.
  Table1Config table1 = default_covariates();
  std::optional<std::string> log_file;
  std::optional<std::string> log_level;
  LcaAnalysisConfig lca;
  bool operator==(const AnalysisConfig&) const = default;
};

// Record specs of the core sections (used by the root reader and tests).
const RecordSpec<PipelineRunConfig>& pipeline_run_spec();
const RecordSpec<OrchestratorConfig>& orchestrator_spec();
const RecordSpec<StudyConfig>& study_spec();
const RecordSpec<PopulationFilesConfig>& population_files_spec();
const RecordSpec<CohortConfig>& cohort_spec();
const RecordSpec<BefConfig>& bef_spec();
const RecordSpec<VndsConfig>& vnds_spec();
const RecordSpec<DodConfig>& dod_spec();
const RecordSpec<DodsaarsConfig>& dodsaars_spec();
const RecordSpec<DodsaasgConfig>& dodsaasg_spec();
// One spec serves the akm, uddf and mfr sub-tables, since they share a record type.
const RecordSpec<BackgroundRegisterConfig>& background_register_spec();
const RecordSpec<MissingnessConfig>& missingness_spec();
const RecordSpec<AnalysisConfig>& analysis_spec();
const RecordSpec<Table1Config>& table1_spec();
const RecordSpec<LcaAnalysisConfig>& lca_spec();

// Word readers shared with the other sections.
EnumReader<SourceFormat> source_format_reader();
EnumReader<CohortSource> cohort_source_reader();
EnumReader<PopulationBaseSource> population_base_source_reader();

}  // namespace korvane::config
