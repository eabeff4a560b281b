#include "config/pipeline_config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/text.h"

namespace korvane::config {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

const RecordSpec<PipelineConfig>& pipeline_config_spec() {
  using P = PipelineConfig;
  static const auto spec =
      RecordSpec<P>("PipelineConfig")
          .key("base_path", &P::base_path, optional_of(PathReader{}))
          .key("base_paths", &P::base_paths, list_of(PathReader{}))
          .key("pipeline", &P::pipeline, optional_of(record_reader(pipeline_run_spec())))
          .key("orchestrator", &P::orchestrator, optional_of(record_reader(orchestrator_spec())))
          .key("analysis", &P::analysis, optional_of(record_reader(analysis_spec())))
          .key("study", &P::study, record_reader(study_spec()))
          .key("population_files", &P::population_files, optional_of(record_reader(population_files_spec())))
          .key("cohort", &P::cohort, record_reader(cohort_spec()))
          .key("missingness", &P::missingness, record_reader(missingness_spec()))
          .key("outcomes", &P::outcomes, record_reader(outcomes_spec()))
          .key("components", &P::components, record_reader(components_spec()))
          .key("models", &P::models, models_reader())
          .key("report", &P::report, record_reader(report_spec()));
  return spec;
}

Result<PipelineConfig> PipelineConfig::load(const std::string& path) {
  auto failure = [&](const std::string& reason) {
    return fail(fmt::format("failed to read pipeline config {}: {}", path, reason));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(std::strerror(errno));
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failure(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigFileBytes) {
      // A device or a mistaken path: a configuration is a few kilobytes.
      ::close(fd);
      return failure(fmt::format("larger than {} MiB; not a configuration file", kMaxConfigFileBytes >> 20));
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  return from_toml_str(text);
}

Result<PipelineConfig> PipelineConfig::from_toml_str(std::string_view text) {
  // Error positions count from after a byte order mark, as an editor shows them.
  text = without_byte_order_mark(text);
  auto doc = parse_toml(text);
  if (!doc) {
    return fail("failed to parse pipeline config: " + format_toml_error(text, doc.error().span, doc.error().message));
  }
  auto config = pipeline_config_spec().read(*doc);
  if (!config) return fail("failed to parse pipeline config: " + format_read_error(text, config.error()));
  return std::move(*config);
}

// ---------------------------------------------------------------------------
// TOML

namespace {

using TableId = TomlDocWriter::TableId;

void write_register(TomlDocWriter& doc, TableId cohort, std::string_view key, const RegisterSourceConfig& r) {
  auto t = doc.open_table(cohort, key);
  doc.write_string(t, "source_path", r.source_path);
  doc.write_string(t, "source_format", source_format_word(r.source_format));
}

void write_analysis_toml(TomlDocWriter& doc, TableId root, const AnalysisConfig& a) {
  auto t = doc.open_table(root, "analysis");
  doc.write_string_if(t, "input_dir", a.input_dir);
  doc.write_string_if(t, "output_dir", a.output_dir);
  doc.write_string_if(t, "safe_export_dir", a.safe_export_dir);
  doc.write_uint_if(t, "disclosure_min_cell", a.disclosure_min_cell);
  doc.write_bool_if(t, "run_disclosure_check", a.run_disclosure_check);
  doc.write_uint_if(t, "top_n_atc", a.top_n_atc);
  doc.write_int_if(t, "min_year", a.min_year);
  doc.write_int_if(t, "max_year", a.max_year);
  doc.write_int_if(t, "primary_max_age_dx", a.primary_max_age_dx);
  doc.write_int_if(t, "expanded_max_age_dx", a.expanded_max_age_dx);
  doc.write_int_if(t, "exposure_start_year", a.exposure_start_year);
  doc.write_int_if(t, "exposure_end_year", a.exposure_end_year);
  doc.write_int_if(t, "cumulative_entry_end_year", a.cumulative_entry_end_year);
  doc.write_int_if(t, "follow_up_years", a.follow_up_years);
  doc.write_int_if(t, "match_caliper_days", a.match_caliper_days);
  doc.write_uints(t, "match_ratios", a.match_ratios);
  doc.write_uint_if(t, "bootstrap_iter", a.bootstrap_iter);
  doc.write_uint_if(t, "bootstrap_seed", a.bootstrap_seed);
  doc.write_doubles(t, "discount_rates", a.discount_rates);
  doc.write_string_if(t, "tariff_profile", a.tariff_profile);
  doc.write_double_if(t, "lpr_episode_weight", a.lpr_episode_weight);
  doc.write_double_if(t, "lpr_contact_weight", a.lpr_contact_weight);
  doc.write_double_if(t, "lmdb_dispense_weight", a.lmdb_dispense_weight);
  doc.write_double_if(t, "lmdb_package_weight", a.lmdb_package_weight);
  doc.write_double_if(t, "primary_contact_weight", a.primary_contact_weight);
  doc.write_double_if(t, "primary_service_weight", a.primary_service_weight);
  {
    const auto& x = a.table1;
    auto s = doc.open_table(t, "table1");
    doc.write_bool(s, "enabled", x.enabled);
    doc.write_string_if(s, "reference_group", x.reference_group);
    doc.write_bool(s, "include_missing_categorical", x.include_missing_categorical);
    doc.write_string(s, "missing_label", x.missing_label);
    doc.write_strings(s, "continuous_columns", x.continuous_columns);
    doc.write_strings(s, "categorical_columns", x.categorical_columns);
  }
  doc.write_string_if(t, "log_file", a.log_file);
  doc.write_string_if(t, "log_level", a.log_level);
  {
    const auto& x = a.lca;
    auto s = doc.open_table(t, "lca");
    doc.write_bool(s, "enabled", x.enabled);
    doc.write_uint(s, "k_min", x.k_min);
    doc.write_uint(s, "k_max", x.k_max);
    doc.write_uint(s, "max_iter", x.max_iter);
    doc.write_double(s, "tol", x.tol);
    doc.write_uint(s, "n_restarts", x.n_restarts);
    doc.write_uint(s, "ll_replication_target", x.ll_replication_target);
    doc.write_uint_if(s, "seed", x.seed);
    doc.write_double(s, "assignment_cutoff", x.assignment_cutoff);
  }
}

}  // namespace

Result<std::string> PipelineConfig::serialize_toml() const {
  TomlDocWriter doc;
  const TableId root = doc.root();
  doc.write_string_if(root, "base_path", base_path);
  doc.write_strings(root, "base_paths", base_paths);
  if (pipeline) {
    const auto& p = *pipeline;
    auto t = doc.open_table(root, "pipeline");
    doc.write_strings(t, "steps", p.steps);
    doc.write_bool(t, "resume_from_manifest", p.resume_from_manifest);
    doc.write_strings(t, "force_steps", p.force_steps);
    doc.write_bool_if(t, "progress", p.progress);
    doc.write_string_if(t, "log_level", p.log_level);
    doc.write_string(t, "cohort_source", cohort_source_word(p.cohort_source));
  }
  if (orchestrator) {
    auto t = doc.open_table(root, "orchestrator");
    doc.write_bool_if(t, "resume_prepare_stage", orchestrator->resume_prepare_stage);
    doc.write_bool_if(t, "resume_analysis_stage", orchestrator->resume_analysis_stage);
  }
  if (analysis) write_analysis_toml(doc, root, *analysis);
  {
    const auto& s = study;
    auto t = doc.open_table(root, "study");
    doc.write_string(t, "name", s.name);
    doc.write_int(t, "price_year", s.price_year);
    doc.write_double(t, "discount_rate", s.discount_rate);
    doc.write_int_if(t, "data_start_year", s.data_start_year);
    doc.write_int_if(t, "data_end_year", s.data_end_year);
    doc.write_int_if(t, "baseline_start_year", s.baseline_start_year);
    doc.write_int_if(t, "baseline_end_year", s.baseline_end_year);
    doc.write_int_if(t, "followup_start_year", s.followup_start_year);
    doc.write_int_if(t, "followup_end_year", s.followup_end_year);
    doc.write_int_if(t, "data_min_age", s.data_min_age);
    doc.write_int_if(t, "data_max_age", s.data_max_age);
  }
  if (population_files) {
    const auto& p = *population_files;
    auto t = doc.open_table(root, "population_files");
    doc.write_string(t, "base_source", population_base_source_word(p.base_source));
    doc.write_string_if(t, "population1", p.population1);
    doc.write_string_if(t, "population2", p.population2);
    doc.write_string_if(t, "population3", p.population3);
    doc.write_string_if(t, "population4", p.population4);
    doc.write_string_if(t, "relation_pop2", p.relation_pop2);
    doc.write_string_if(t, "relation_pop4", p.relation_pop4);
    doc.write_string_if(t, "public_stats_csv", p.public_stats_csv);
    doc.write_int_if(t, "public_stats_year", p.public_stats_year);
    doc.write_string_if(t, "universe_mode", p.universe_mode);
    doc.write_strings(t, "universe_populations", p.universe_populations);
    doc.write_bool(t, "include_relation_ids", p.include_relation_ids);
  }
  {
    const auto& c = cohort;
    auto t = doc.open_table(root, "cohort");
    doc.write_string(t, "exposure_definition", c.exposure_definition);
    doc.write_string(t, "severity_threshold", c.severity_threshold);
    doc.write_uint(t, "age_at_dx_min", c.age_at_dx_min);
    doc.write_uint(t, "age_at_dx_max", c.age_at_dx_max);
    doc.write_uint(t, "baseline_years", c.baseline_years);
    doc.write_bool(t, "require_full_baseline", c.require_full_baseline);
    if (c.bef) {
      auto s = doc.open_table(t, "bef");
      doc.write_string(s, "source_path", c.bef->source_path);
      doc.write_string(s, "source_format", source_format_word(c.bef->source_format));
      doc.write_string_if(s, "reference_date", c.bef->reference_date);
      doc.write_bool(s, "snapshot_overlap_qc", c.bef->snapshot_overlap_qc);
      doc.write_bool(s, "parallel_snapshots", c.bef->parallel_snapshots);
    }
    if (c.vnds) {
      auto s = doc.open_table(t, "vnds");
      doc.write_string(s, "source_path", c.vnds->source_path);
      doc.write_string(s, "source_format", source_format_word(c.vnds->source_format));
      doc.write_strings(s, "immigration_codes", c.vnds->immigration_codes);
      doc.write_strings(s, "emigration_codes", c.vnds->emigration_codes);
      doc.write_bool(s, "allow_reentry", c.vnds->allow_reentry);
    }
    if (c.dod) write_register(doc, t, "dod", *c.dod);
    if (c.dodsaars) write_register(doc, t, "dodsaars", *c.dodsaars);
    if (c.dodsaasg) write_register(doc, t, "dodsaasg", *c.dodsaasg);
    if (c.akm) write_register(doc, t, "akm", *c.akm);
    if (c.uddf) write_register(doc, t, "uddf", *c.uddf);
    if (c.mfr) write_register(doc, t, "mfr", *c.mfr);
  }
  {
    const auto& m = missingness;
    auto t = doc.open_table(root, "missingness");
    doc.write_string(t, "parent_missing_strategy", m.parent_missing_strategy);
    doc.write_string(t, "covariate_missing_strategy", m.covariate_missing_strategy);
    doc.write_bool(t, "allow_partial_history", m.allow_partial_history);
    doc.write_string(t, "coverage_gaps", m.coverage_gaps);
    doc.write_int_if(t, "municipal_services_available_from", m.municipal_services_available_from);
  }
  serialize_outcomes_toml(doc, root, outcomes);
  serialize_components_toml(doc, root, components);
  serialize_models_toml(doc, root, models);
  serialize_report_toml(doc, root, report);
  return doc.render();
}

// ---------------------------------------------------------------------------
// JSON

namespace {

void write_register_json(JsonWriter& json, std::string_view key, const std::optional<RegisterSourceConfig>& r) {
  json.key(key);
  if (!r) {
    json.null();
    return;
  }
  json.begin_object();
  json.member("source_path", r->source_path);
  json.member("source_format", source_format_word(r->source_format));
  json.end_object();
}

template <class T>
std::optional<RegisterSourceConfig> as_register(const std::optional<T>& r) {
  if (!r) return std::nullopt;
  return static_cast<const RegisterSourceConfig&>(*r);
}

void write_analysis_json(JsonWriter& json, const AnalysisConfig& a) {
  json.begin_object();
  json.member("input_dir", a.input_dir);
  json.member("output_dir", a.output_dir);
  json.member("safe_export_dir", a.safe_export_dir);
  json.member("disclosure_min_cell", a.disclosure_min_cell);
  json.member("run_disclosure_check", a.run_disclosure_check);
  json.member("top_n_atc", a.top_n_atc);
  json.member("min_year", a.min_year);
  json.member("max_year", a.max_year);
  json.member("primary_max_age_dx", a.primary_max_age_dx);
  json.member("expanded_max_age_dx", a.expanded_max_age_dx);
  json.member("exposure_start_year", a.exposure_start_year);
  json.member("exposure_end_year", a.exposure_end_year);
  json.member("cumulative_entry_end_year", a.cumulative_entry_end_year);
  json.member("follow_up_years", a.follow_up_years);
  json.member("match_caliper_days", a.match_caliper_days);
  json.member("match_ratios", a.match_ratios);
  json.member("bootstrap_iter", a.bootstrap_iter);
  json.member("bootstrap_seed", a.bootstrap_seed);
  json.member("discount_rates", a.discount_rates);
  json.member("tariff_profile", a.tariff_profile);
  json.member("lpr_episode_weight", a.lpr_episode_weight);
  json.member("lpr_contact_weight", a.lpr_contact_weight);
  json.member("lmdb_dispense_weight", a.lmdb_dispense_weight);
  json.member("lmdb_package_weight", a.lmdb_package_weight);
  json.member("primary_contact_weight", a.primary_contact_weight);
  json.member("primary_service_weight", a.primary_service_weight);
  json.key("table1");
  json.begin_object();
  json.member("enabled", a.table1.enabled);
  json.member("reference_group", a.table1.reference_group);
  json.member("include_missing_categorical", a.table1.include_missing_categorical);
  json.member("missing_label", a.table1.missing_label);
  json.member("continuous_columns", a.table1.continuous_columns);
  json.member("categorical_columns", a.table1.categorical_columns);
  json.end_object();
  json.member("log_file", a.log_file);
  json.member("log_level", a.log_level);
  json.key("lca");
  json.begin_object();
  json.member("enabled", a.lca.enabled);
  json.member("k_min", a.lca.k_min);
  json.member("k_max", a.lca.k_max);
  json.member("max_iter", a.lca.max_iter);
  json.member("tol", a.lca.tol);
  json.member("n_restarts", a.lca.n_restarts);
  json.member("ll_replication_target", a.lca.ll_replication_target);
  json.member("seed", a.lca.seed);
  json.member("assignment_cutoff", a.lca.assignment_cutoff);
  json.end_object();
  json.end_object();
}

}  // namespace

std::string PipelineConfig::serialize_json() const {
  JsonWriter json;
  json.begin_object();
  json.member("base_path", base_path);
  json.member("base_paths", base_paths);
  json.key("pipeline");
  if (pipeline) {
    json.begin_object();
    json.member("steps", pipeline->steps);
    json.member("resume_from_manifest", pipeline->resume_from_manifest);
    json.member("force_steps", pipeline->force_steps);
    json.member("progress", pipeline->progress);
    json.member("log_level", pipeline->log_level);
    json.member("cohort_source", cohort_source_word(pipeline->cohort_source));
    json.end_object();
  } else {
    json.null();
  }
  json.key("orchestrator");
  if (orchestrator) {
    json.begin_object();
    json.member("resume_prepare_stage", orchestrator->resume_prepare_stage);
    json.member("resume_analysis_stage", orchestrator->resume_analysis_stage);
    json.end_object();
  } else {
    json.null();
  }
  json.key("analysis");
  if (analysis) write_analysis_json(json, *analysis);
  else json.null();
  json.key("study");
  json.begin_object();
  json.member("name", study.name);
  json.member("price_year", study.price_year);
  json.member("discount_rate", study.discount_rate);
  json.member("data_start_year", study.data_start_year);
  json.member("data_end_year", study.data_end_year);
  json.member("baseline_start_year", study.baseline_start_year);
  json.member("baseline_end_year", study.baseline_end_year);
  json.member("followup_start_year", study.followup_start_year);
  json.member("followup_end_year", study.followup_end_year);
  json.member("data_min_age", study.data_min_age);
  json.member("data_max_age", study.data_max_age);
  json.end_object();
  json.key("population_files");
  if (population_files) {
    const auto& p = *population_files;
    json.begin_object();
    json.member("base_source", population_base_source_word(p.base_source));
    json.member("population1", p.population1);
    json.member("population2", p.population2);
    json.member("population3", p.population3);
    json.member("population4", p.population4);
    json.member("relation_pop2", p.relation_pop2);
    json.member("relation_pop4", p.relation_pop4);
    json.member("public_stats_csv", p.public_stats_csv);
    json.member("public_stats_year", p.public_stats_year);
    json.member("universe_mode", p.universe_mode);
    json.member("universe_populations", p.universe_populations);
    json.member("include_relation_ids", p.include_relation_ids);
    json.end_object();
  } else {
    json.null();
  }
  json.key("cohort");
  json.begin_object();
  json.member("exposure_definition", cohort.exposure_definition);
  json.member("severity_threshold", cohort.severity_threshold);
  json.member("age_at_dx_min", cohort.age_at_dx_min);
  json.member("age_at_dx_max", cohort.age_at_dx_max);
  json.member("baseline_years", cohort.baseline_years);
  json.member("require_full_baseline", cohort.require_full_baseline);
  json.key("bef");
  if (cohort.bef) {
    json.begin_object();
    json.member("source_path", cohort.bef->source_path);
    json.member("source_format", source_format_word(cohort.bef->source_format));
    json.member("reference_date", cohort.bef->reference_date);
    json.member("snapshot_overlap_qc", cohort.bef->snapshot_overlap_qc);
    json.member("parallel_snapshots", cohort.bef->parallel_snapshots);
    json.end_object();
  } else {
    json.null();
  }
  json.key("vnds");
  if (cohort.vnds) {
    json.begin_object();
    json.member("source_path", cohort.vnds->source_path);
    json.member("source_format", source_format_word(cohort.vnds->source_format));
    json.member("immigration_codes", cohort.vnds->immigration_codes);
    json.member("emigration_codes", cohort.vnds->emigration_codes);
    json.member("allow_reentry", cohort.vnds->allow_reentry);
    json.end_object();
  } else {
    json.null();
  }
  write_register_json(json, "dod", as_register(cohort.dod));
  write_register_json(json, "dodsaars", as_register(cohort.dodsaars));
  write_register_json(json, "dodsaasg", as_register(cohort.dodsaasg));
  write_register_json(json, "akm", as_register(cohort.akm));
  write_register_json(json, "uddf", as_register(cohort.uddf));
  write_register_json(json, "mfr", as_register(cohort.mfr));
  json.end_object();
  json.key("missingness");
  json.begin_object();
  json.member("parent_missing_strategy", missingness.parent_missing_strategy);
  json.member("covariate_missing_strategy", missingness.covariate_missing_strategy);
  json.member("allow_partial_history", missingness.allow_partial_history);
  json.member("coverage_gaps", missingness.coverage_gaps);
  json.member("municipal_services_available_from", missingness.municipal_services_available_from);
  json.end_object();
  json.key("outcomes");
  write_outcomes_json(json, outcomes);
  json.key("components");
  write_components_json(json, components);
  json.key("models");
  write_models_json(json, models);
  json.key("report");
  write_report_json(json, report);
  json.end_object();
  return json.text();
}

}  // namespace korvane::config
