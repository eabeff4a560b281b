/*
 * Maps the core configuration sections between text and records. The word functions give the
 * spelling of an enum value, and the enum readers turn the same spelling back into the value. Each
 * spec function ties TOML key names to members of one record through member pointers and readers.
 * Larger specs embed smaller ones: the cohort spec holds the register specs, and the analysis spec
 * holds the table1 and lca specs. Specs are built on first use and then shared, so an embedded
 * spec is ready whenever an outer one asks for it.
 */
#include <cctype>

#include "config/sections.h"

namespace korvane::config {

// These words must match the table in source_format_reader(), or a value written with this
// function could not be read back by that reader. A new format needs a case here, an entry there
// and a test in source_format_from_extension().
std::string_view source_format_word(SourceFormat f) {
  switch (f) {
    case SourceFormat::Sas7bdat: return "sas7bdat";
    case SourceFormat::Csv: return "csv";
    case SourceFormat::Parquet: return "parquet";
  }
  // Reached only for a value that has no case above. The switch has no default label, so an
  // enumerator added without a case would come out as "sas7bdat".
  return "sas7bdat";
}

// A two-way test: whatever is not Files becomes "build". A third enumerator would silently share
// that word until this line is changed.
std::string_view cohort_source_word(CohortSource s) { return s == CohortSource::Files ? "files" : "build"; }

// As with the cohort source, everything but one value takes the second word, here "disabled". The
// two words are the ones population_base_source_reader() lists.
std::string_view population_base_source_word(PopulationBaseSource s) {
  return s == PopulationBaseSource::PopulationFiles ? "population_files" : "disabled";
}

// Compares the extension without regard to case and falls back to Sas7bdat, so it has no failure
// result. Pass the extension without its dot: "CSV" becomes "csv" and gives Csv, while ".csv"
// matches neither word and gives Sas7bdat, as does an empty extension.
SourceFormat source_format_from_extension(std::string_view extension) {
  std::string lower;
  // std::tolower takes an int that must be EOF or fit an unsigned char. Without the inner cast a
  // byte above 127 could arrive as a negative number where char is signed, which is undefined
  // behaviour.
  for (char c : extension) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "parquet") return SourceFormat::Parquet;
  if (lower == "csv") return SourceFormat::Csv;
  return SourceFormat::Sas7bdat;
}

// The table has no catch-all entry, unlike source_format_from_extension(), which maps unknown text
// to Sas7bdat. The words are listed in lower case only.
EnumReader<SourceFormat> source_format_reader() {
  return enum_reader<SourceFormat>(
      {{"sas7bdat", SourceFormat::Sas7bdat}, {"csv", SourceFormat::Csv}, {"parquet", SourceFormat::Parquet}});
}

// Keep these words in step with cohort_source_word(); the "cohort_source" key of the pipeline run
// record is read through this table.
EnumReader<CohortSource> cohort_source_reader() {
  return enum_reader<CohortSource>({{"files", CohortSource::Files}, {"build", CohortSource::Build}});
}

EnumReader<PopulationBaseSource> population_base_source_reader() {
  return enum_reader<PopulationBaseSource>(
      {{"population_files", PopulationBaseSource::PopulationFiles}, {"disabled", PopulationBaseSource::Disabled}});
}

// Starts from a default-constructed record and sets only the data window, 1994 to 2024. The
// remaining members keep their own initial values, so a change to those initialisers shows up here
// too.
StudyConfig StudyConfig::section_default() {
  StudyConfig s;
  s.data_start_year = 1994;
  s.data_end_year = 2024;
  return s;
}

// Fills in the migration codes and the re-entry flag but leaves source_path as default
// construction made it, so a caller still has to supply the path. vnds_spec() does not call this
// function.
VndsConfig VndsConfig::created_default() {
  VndsConfig v;
  v.immigration_codes = {"I"};
  v.emigration_codes = {"U"};
  v.allow_reentry = true;
  return v;
}

// Builds a new vector on each call, so a caller may change its copy freely. The names are one flat
// list read row by row; the column layout groups nothing.
std::vector<std::string> Table1Config::default_continuous_columns() {
  return {"age_at_index_years",       "age_at_index_months",     "maternal_age_birth",
          "preindex_util_total_rate", "preindex_hosp_days_rate", "baseline_observed_person_years"};
}

// One flat list as well: the order is index_year, sex, diagnosis_group, severity and so on. Two
// names on the same row are not a pair.
std::vector<std::string> Table1Config::default_categorical_columns() {
  return {"index_year",         "sex",
          "diagnosis_group",    "severity",
          "municipality",       "region",
          "cohabitation_group", "ethnicity_group",
          "parent_education_group", "parent_socio_group",
          "gest_age_cat",       "birth_weight_cat",
          "parity_cat",         "multiple_birth",
          "maternal_age_birth_group", "apgar_cat",
          "truncated_lookback_flag",  "resident_eligible"};
}

// Equals a default-constructed Table1Config, so its content follows that type's member
// initialisers.
Table1Config default_covariates() { return Table1Config{}; }

namespace {

// Short names for the readers used in the specs below. They are stateless calls that return a
// fresh reader by value, which lets a spec keep its own copy.
StringReader str() { return {}; }
BoolReader boolean() { return {}; }
FloatReader f64() { return {}; }
// The opt_ helpers suit members that must tell "not given" from a real value such as 0, false or
// empty text. They deduce their return type, so they have to be defined before the first spec that
// uses them.
auto opt_str() { return optional_of(StringReader{}); }
auto opt_bool() { return optional_of(BoolReader{}); }
auto opt_i32() { return optional_of(i32_reader()); }
auto opt_f64() { return optional_of(FloatReader{}); }
auto str_list() { return list_of(StringReader{}); }

}  // namespace

// Unknown keys are skipped here and in orchestrator_spec(), so a misspelt key in these two tables
// is passed over rather than reported. The other specs in this file name no policy and take the
// constructor's default.
const RecordSpec<PipelineRunConfig>& pipeline_run_spec() {
  // A function-local static is initialised once, on the first call, even with several threads, and
  // the returned reference then stays valid until program exit. Plain `auto` makes spec an object
  // of its own instead of a reference into the temporary chain.
  static const auto spec = RecordSpec<PipelineRunConfig>("PipelineRunConfig", UnknownKeys::Skip)
                               .key("steps", &PipelineRunConfig::steps, str_list())
                               .key("resume_from_manifest", &PipelineRunConfig::resume_from_manifest, boolean())
                               .key("force_steps", &PipelineRunConfig::force_steps, str_list())
                               .key("progress", &PipelineRunConfig::progress, opt_bool())
                               .key("log_level", &PipelineRunConfig::log_level, opt_str())
                               .key("cohort_source", &PipelineRunConfig::cohort_source, cohort_source_reader());
  return spec;
}

// Both switches are optional, which keeps an unset switch apart from an explicit false.
const RecordSpec<OrchestratorConfig>& orchestrator_spec() {
  static const auto spec =
      RecordSpec<OrchestratorConfig>("OrchestratorConfig", UnknownKeys::Skip)
          .key("resume_prepare_stage", &OrchestratorConfig::resume_prepare_stage, opt_bool())
          .key("resume_analysis_stage", &OrchestratorConfig::resume_analysis_stage, opt_bool());
  return spec;
}

// The name, price year and discount rate are plain values, while the year and age bounds are
// optional. An omitted bound therefore stays distinct from a bound of 0.
const RecordSpec<StudyConfig>& study_spec() {
  static const auto spec = RecordSpec<StudyConfig>("StudyConfig")
                               .key("name", &StudyConfig::name, str())
                               .key("price_year", &StudyConfig::price_year, i32_reader())
                               .key("discount_rate", &StudyConfig::discount_rate, f64())
                               .key("data_start_year", &StudyConfig::data_start_year, opt_i32())
                               .key("data_end_year", &StudyConfig::data_end_year, opt_i32())
                               .key("baseline_start_year", &StudyConfig::baseline_start_year, opt_i32())
                               .key("baseline_end_year", &StudyConfig::baseline_end_year, opt_i32())
                               .key("followup_start_year", &StudyConfig::followup_start_year, opt_i32())
                               .key("followup_end_year", &StudyConfig::followup_end_year, opt_i32())
                               .key("data_min_age", &StudyConfig::data_min_age, opt_i32())
                               .key("data_max_age", &StudyConfig::data_max_age, opt_i32());
  return spec;
}

// The population and relation entries are read as optional text, not through PathReader as the
// register source paths are. Whatever PathReader does to a value does not happen to these.
const RecordSpec<PopulationFilesConfig>& population_files_spec() {
  using P = PopulationFilesConfig;
  static const auto spec = RecordSpec<P>("PopulationFilesConfig")
                               .key("base_source", &P::base_source, population_base_source_reader())
                               .key("population1", &P::population1, opt_str())
                               .key("population2", &P::population2, opt_str())
                               .key("population3", &P::population3, opt_str())
                               .key("population4", &P::population4, opt_str())
                               .key("relation_pop2", &P::relation_pop2, opt_str())
                               .key("relation_pop4", &P::relation_pop4, opt_str())
                               .key("public_stats_csv", &P::public_stats_csv, opt_str())
                               .key("public_stats_year", &P::public_stats_year, opt_i32())
                               .key("universe_mode", &P::universe_mode, opt_str())
                               .key("universe_populations", &P::universe_populations, str_list())
                               .key("include_relation_ids", &P::include_relation_ids, boolean());
  return spec;
}

// Only source_path is required; the other keys may be left out. The reference date is read as
// text, so this spec does not parse it as a date.
const RecordSpec<BefConfig>& bef_spec() {
  static const auto spec = RecordSpec<BefConfig>("BefConfig")
                               .required("source_path", &BefConfig::source_path, PathReader{})
                               .key("source_format", &BefConfig::source_format, source_format_reader())
                               .key("reference_date", &BefConfig::reference_date, opt_str())
                               .key("snapshot_overlap_qc", &BefConfig::snapshot_overlap_qc, boolean())
                               .key("parallel_snapshots", &BefConfig::parallel_snapshots, boolean());
  return spec;
}

// The two code lists are read as lists of free text, and the spec itself names no codes. The "I"
// and "U" codes come from created_default(), which is a separate way of making the record.
const RecordSpec<VndsConfig>& vnds_spec() {
  static const auto spec = RecordSpec<VndsConfig>("VndsConfig")
                               .required("source_path", &VndsConfig::source_path, PathReader{})
                               .key("source_format", &VndsConfig::source_format, source_format_reader())
                               .key("immigration_codes", &VndsConfig::immigration_codes, str_list())
                               .key("emigration_codes", &VndsConfig::emigration_codes, str_list())
                               .key("allow_reentry", &VndsConfig::allow_reentry, boolean());
  return spec;
}

namespace {
// Shared builder for registers described by a path and a format alone. R must have members called
// source_path and source_format, otherwise the instantiation does not compile. The BEF and VNDS
// records have further keys and so spell out their own specs.
template <class R>
RecordSpec<R> register_source_spec(const char* name) {
  // Returned by value; each caller stores the result in its own static, so the record types do not
  // share a spec object. The name tells the specs apart.
  return RecordSpec<R>(name)
      .required("source_path", &R::source_path, PathReader{})
      .key("source_format", &R::source_format, source_format_reader());
}
}  // namespace

// Holding the result in a static matters because the function returns a reference; returning the
// builder's result directly would leave that reference dangling.
const RecordSpec<DodConfig>& dod_spec() {
  static const auto spec = register_source_spec<DodConfig>("DodConfig");
  return spec;
}
const RecordSpec<DodsaarsConfig>& dodsaars_spec() {
  static const auto spec = register_source_spec<DodsaarsConfig>("DodsaarsConfig");
  return spec;
}
const RecordSpec<DodsaasgConfig>& dodsaasg_spec() {
  static const auto spec = register_source_spec<DodsaasgConfig>("DodsaasgConfig");
  return spec;
}
// One spec serves three cohort entries: akm, uddf and mfr. A key added or made required here
// changes all three tables.
const RecordSpec<BackgroundRegisterConfig>& background_register_spec() {
  static const auto spec = register_source_spec<BackgroundRegisterConfig>("BackgroundRegisterConfig");
  return spec;
}

// Each register table is wrapped in optional_of, so the cohort can leave a register out. The
// required source_path belongs to the nested spec and so concerns a register table that is given,
// not the cohort table itself.
const RecordSpec<CohortConfig>& cohort_spec() {
  using C = CohortConfig;
  // The nested spec functions are called while this static is being initialised, which builds them
  // first if needed. Those calls must never lead back to cohort_spec(), because re-entering the
  // initialisation of a local static is undefined behaviour.
  static const auto spec = RecordSpec<C>("CohortConfig")
                               .key("exposure_definition", &C::exposure_definition, str())
                               .key("severity_threshold", &C::severity_threshold, str())
                               .key("age_at_dx_min", &C::age_at_dx_min, u8_reader())
                               .key("age_at_dx_max", &C::age_at_dx_max, u8_reader())
                               .key("baseline_years", &C::baseline_years, u8_reader())
                               .key("require_full_baseline", &C::require_full_baseline, boolean())
                               .key("bef", &C::bef, optional_of(record_reader(bef_spec())))
                               .key("vnds", &C::vnds, optional_of(record_reader(vnds_spec())))
                               .key("dod", &C::dod, optional_of(record_reader(dod_spec())))
                               .key("dodsaars", &C::dodsaars, optional_of(record_reader(dodsaars_spec())))
                               .key("dodsaasg", &C::dodsaasg, optional_of(record_reader(dodsaasg_spec())))
                               .key("akm", &C::akm, optional_of(record_reader(background_register_spec())))
                               .key("uddf", &C::uddf, optional_of(record_reader(background_register_spec())))
                               .key("mfr", &C::mfr, optional_of(record_reader(background_register_spec())));
  return spec;
}

// The strategies and coverage_gaps are read as plain strings rather than through an enum reader,
// so this spec does not compare them with a list of known words.
const RecordSpec<MissingnessConfig>& missingness_spec() {
  using M = MissingnessConfig;
  static const auto spec =
      RecordSpec<M>("MissingnessConfig")
          .key("parent_missing_strategy", &M::parent_missing_strategy, str())
          .key("covariate_missing_strategy", &M::covariate_missing_strategy, str())
          .key("allow_partial_history", &M::allow_partial_history, boolean())
          .key("coverage_gaps", &M::coverage_gaps, str())
          .key("municipal_services_available_from", &M::municipal_services_available_from, opt_i32());
  return spec;
}

// The column lists are plain lists of names; this spec does not check them against the columns of
// a data set.
const RecordSpec<Table1Config>& table1_spec() {
  using T = Table1Config;
  static const auto spec = RecordSpec<T>("Table1Config")
                               .key("enabled", &T::enabled, boolean())
                               .key("reference_group", &T::reference_group, opt_str())
                               .key("include_missing_categorical", &T::include_missing_categorical, boolean())
                               .key("missing_label", &T::missing_label, str())
                               .key("continuous_columns", &T::continuous_columns, str_list())
                               .key("categorical_columns", &T::categorical_columns, str_list());
  return spec;
}

// The seed is optional and 64-bit, so leaving it out differs from giving seed 0. The counts use
// the size reader, while tol and assignment_cutoff are floating-point.
const RecordSpec<LcaAnalysisConfig>& lca_spec() {
  using L = LcaAnalysisConfig;
  static const auto spec = RecordSpec<L>("LcaAnalysisConfig")
                               .key("enabled", &L::enabled, boolean())
                               .key("k_min", &L::k_min, usize_reader())
                               .key("k_max", &L::k_max, usize_reader())
                               .key("max_iter", &L::max_iter, usize_reader())
                               .key("tol", &L::tol, f64())
                               .key("n_restarts", &L::n_restarts, usize_reader())
                               .key("ll_replication_target", &L::ll_replication_target, usize_reader())
                               .key("seed", &L::seed, optional_of(u64_reader()))
                               .key("assignment_cutoff", &L::assignment_cutoff, f64());
  return spec;
}

// Single settings are mostly optional so that an unset one can be recognised later. The lists
// match_ratios and discount_rates have no such wrapper, and neither do table1 and lca, which are
// held as plain records instead of optional ones like the cohort's registers.
const RecordSpec<AnalysisConfig>& analysis_spec() {
  using A = AnalysisConfig;
  // The calls to table1_spec() and lca_spec() run during this initialisation, so neither may
  // depend on analysis_spec().
  static const auto spec = RecordSpec<A>("AnalysisConfig")
                               .key("input_dir", &A::input_dir, optional_of(PathReader{}))
                               .key("output_dir", &A::output_dir, optional_of(PathReader{}))
                               .key("safe_export_dir", &A::safe_export_dir, optional_of(PathReader{}))
                               .key("disclosure_min_cell", &A::disclosure_min_cell, optional_of(usize_reader()))
                               .key("run_disclosure_check", &A::run_disclosure_check, opt_bool())
                               .key("top_n_atc", &A::top_n_atc, optional_of(usize_reader()))
                               .key("min_year", &A::min_year, opt_i32())
                               .key("max_year", &A::max_year, opt_i32())
                               .key("primary_max_age_dx", &A::primary_max_age_dx, opt_i32())
                               .key("expanded_max_age_dx", &A::expanded_max_age_dx, opt_i32())
                               .key("exposure_start_year", &A::exposure_start_year, opt_i32())
                               .key("exposure_end_year", &A::exposure_end_year, opt_i32())
                               .key("cumulative_entry_end_year", &A::cumulative_entry_end_year, opt_i32())
                               .key("follow_up_years", &A::follow_up_years, opt_i32())
                               .key("match_caliper_days", &A::match_caliper_days, opt_i32())
                               .key("match_ratios", &A::match_ratios, list_of(usize_reader()))
                               .key("bootstrap_iter", &A::bootstrap_iter, optional_of(usize_reader()))
                               .key("bootstrap_seed", &A::bootstrap_seed, optional_of(u64_reader()))
                               .key("discount_rates", &A::discount_rates, list_of(FloatReader{}))
                               .key("tariff_profile", &A::tariff_profile, opt_str())
                               .key("lpr_episode_weight", &A::lpr_episode_weight, opt_f64())
                               .key("lpr_contact_weight", &A::lpr_contact_weight, opt_f64())
                               .key("lmdb_dispense_weight", &A::lmdb_dispense_weight, opt_f64())
                               .key("lmdb_package_weight", &A::lmdb_package_weight, opt_f64())
                               .key("primary_contact_weight", &A::primary_contact_weight, opt_f64())
                               .key("primary_service_weight", &A::primary_service_weight, opt_f64())
                               .key("table1", &A::table1, record_reader(table1_spec()))
                               .key("log_file", &A::log_file, optional_of(PathReader{}))
                               .key("log_level", &A::log_level, opt_str())
                               .key("lca", &A::lca, record_reader(lca_spec()));
  return spec;
}

}  // namespace korvane::config
