#include "config/overrides.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/text.h"
#include "runtime/text.h"

namespace korvane::config {
namespace {

constexpr std::string_view kExtensions[] = {"parquet", "sas7bdat", "csv"};
constexpr std::string_view kRegisterKeys[] = {"bef", "akm", "uddf", "mfr", "vnds", "dod", "dodsaars", "dodsaasg"};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Stems of the same table that begin with `stem` and are longer.
std::vector<std::string> longer_siblings(std::string_view stem, const std::vector<std::string_view>& table) {
  std::vector<std::string> out;
  for (auto other : table)
    if (other.size() > stem.size() && other.substr(0, stem.size()) == stem) out.emplace_back(other);
  return out;
}

template <class R>
R& register_or_default(std::optional<R>& slot) {
  if (!slot) slot = R{};
  return *slot;
}

VndsConfig& vnds_config_or_default(PipelineConfig& config) {
  if (!config.cohort.vnds) config.cohort.vnds = VndsConfig::created_default();
  return *config.cohort.vnds;
}

}  // namespace

bool SourceOverrides::any() const {
  return cohort_source || report_output_dir || bef_source_path || akm_source_path || uddf_source_path ||
         mfr_source_path || vnds_source_path || dod_source_path || dodsaars_source_path || dodsaasg_source_path ||
         output_dir || quarn_root || external_root;
}

SourceOverrideMap source_override_map(const SourceOverrides& o) {
  SourceOverrideMap map;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) map.emplace(key, *value);
  };
  put("bef", o.bef_source_path);
  put("akm", o.akm_source_path);
  put("uddf", o.uddf_source_path);
  put("mfr", o.mfr_source_path);
  put("vnds", o.vnds_source_path);
  put("dod", o.dod_source_path);
  put("dodsaars", o.dodsaars_source_path);
  put("dodsaasg", o.dodsaasg_source_path);
  return map;
}

Status register_source_override(const SourceOverrideMap& map) {
  for (const auto& [key, value] : map) {
    if (std::find(std::begin(kRegisterKeys), std::end(kRegisterKeys), key) == std::end(kRegisterKeys)) {
      return fail(fmt::format("unsupported source override key `{}`; allowed keys: {}", key,
                              "bef,akm,uddf,mfr,vnds,dod,dodsaars,dodsaasg"));
    }
  }
  if (map.contains("bef") != map.contains("akm")) {
    return fail(fmt::format("source override group `{}` must be provided as all-or-none: {}", "labor_core", "bef,akm"));
  }
  return {};
}

std::vector<std::string> list_base_path_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec) || fec) continue;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<DiscoveredFiles> discover_exact_stem(const std::vector<std::string>& listing, std::string_view stem) {
  const std::string lower_stem = ascii_lower(stem);
  for (auto ext : kExtensions) {
    const std::string wanted = lower_stem + "." + std::string(ext);
    for (const auto& name : listing) {
      if (ascii_lower(name) == wanted) return DiscoveredFiles{name, std::string(ext)};
    }
  }
  return std::nullopt;
}

std::optional<DiscoveredFiles> discover_prefix_stem(const std::vector<std::string>& listing, std::string_view stem,
                                                    const std::vector<std::string>& longer_stems,
                                                    const std::vector<std::string>& other_listing) {
  const std::string lower_stem = ascii_lower(stem);
  for (auto ext : kExtensions) {
    const std::string suffix = "." + std::string(ext);
    // The names of `names` that are this register's files of this extension.
    const auto files_in = [&](const std::vector<std::string>& names) {
      std::vector<std::string> found;
      for (const auto& name : names) {
        const std::string lower = ascii_lower(name);
        if (lower.rfind(lower_stem, 0) != 0 || !ends_with(lower, suffix)) continue;
        const bool sibling = std::any_of(longer_stems.begin(), longer_stems.end(), [&](const std::string& s) {
          return lower.rfind(ascii_lower(s), 0) == 0;
        });
        if (!sibling) found.push_back(name);
      }
      return found;
    };
    const std::vector<std::string> found = files_in(listing);
    if (found.empty()) continue;
    // The stem's pattern finds the register's files wherever the steps look
    // (both roots, and their folders where a step searches them), not only
    // those listed here. Some steps match a pattern with case counting, so
    // it is spelt as the files spell their stem and extension (BEF*.parquet
    // for BEF2019.parquet), once for each spelling they use in either root.
    // Where a longer stem's files would match the pattern too, the files
    // listed here are named instead.
    if (longer_stems.empty()) {
      std::vector<std::string> spelt = found;
      const std::vector<std::string> others = files_in(other_listing);
      spelt.insert(spelt.end(), others.begin(), others.end());
      std::vector<std::string> patterns;
      for (const auto& name : spelt) {
        patterns.push_back(name.substr(0, lower_stem.size()) + "*" + name.substr(name.size() - suffix.size()));
      }
      std::sort(patterns.begin(), patterns.end());
      patterns.erase(std::unique(patterns.begin(), patterns.end()), patterns.end());
      return DiscoveredFiles{join_strings(patterns, ";"), std::string(ext)};
    }
    return DiscoveredFiles{join_strings(found, ";"), std::string(ext)};
  }
  return std::nullopt;
}

namespace {

// Points a register table (or the vnds table) at a discovered file.
template <class Table>
void use_discovered(Table& table, const DiscoveredFiles& found) {
  table.source_path = found.value;
  table.source_format = source_format_from_extension(found.extension);
}

}  // namespace

void apply_overrides(PipelineConfig& config, const SourceOverrides& o) {
  auto analysis_or_default = [&]() -> AnalysisConfig& {
    if (!config.analysis) config.analysis = AnalysisConfig{};
    return *config.analysis;
  };

  // 1. Output directory.
  if (o.output_dir) {
    const std::string v = normalize_override_value(*o.output_dir);
    config.report.output_dir = v;
    auto& a = analysis_or_default();
    a.input_dir = v;
    a.output_dir = v;
  }
  // 2. Cohort source.
  if (o.cohort_source) {
    if (!config.pipeline) config.pipeline = PipelineRunConfig{};
    config.pipeline->cohort_source = *o.cohort_source;
  }
  // 3. Report output directory.
  if (o.report_output_dir) config.report.output_dir = normalize_override_value(*o.report_output_dir);

  // 4. Raw-data roots.
  if (o.quarn_root || o.external_root) {
    config.base_paths.clear();
    if (o.quarn_root) config.base_paths.push_back(normalize_override_value(*o.quarn_root));
    if (o.external_root) config.base_paths.push_back(normalize_override_value(*o.external_root));
    config.base_path.reset();

    // 5a. Exact stems in the external root.
    if (o.external_root) {
      const auto listing = list_base_path_files(normalize_override_value(*o.external_root));
      if (!config.population_files) config.population_files = PopulationFilesConfig{};
      auto& pf = *config.population_files;
      auto set_text = [&](std::string_view stem, std::optional<std::string>& field) {
        if (auto found = discover_exact_stem(listing, stem)) field = found->value;
      };
      auto exact_register = [&](std::string_view stem, auto& slot) {
        if (auto found = discover_exact_stem(listing, stem)) use_discovered(register_or_default(slot), *found);
      };
      set_text("population1", pf.population1);
      set_text("population2", pf.population2);
      set_text("population3", pf.population3);
      set_text("population4", pf.population4);
      set_text("relationstabel_pop2", pf.relation_pop2);
      set_text("relationstabel_pop4", pf.relation_pop4);
      exact_register("mfr", config.cohort.mfr);
      if (auto found = discover_exact_stem(listing, "vnds")) use_discovered(vnds_config_or_default(config), *found);
      exact_register("dod", config.cohort.dod);
      exact_register("dodsaars", config.cohort.dodsaars);
      exact_register("dodsaasg", config.cohort.dodsaasg);
      auto& lpr = config.components.lpr_or_insert_default();
      if (auto f = discover_exact_stem(listing, "kontakter")) lpr.lpr3_kontakter_path = f->value;
      if (auto f = discover_exact_stem(listing, "kontakt")) lpr.lpr3_kontakt_path = f->value;
      set_text("diagnoser", lpr.lpr3_diagnoser_path);
      set_text("diagnose", lpr.lpr3_diagnose_path);
    }

    // 5b. Prefix stems in the quarn root (the external root's names only
    // add their spellings to the patterns).
    if (o.quarn_root) {
      const auto listing = list_base_path_files(normalize_override_value(*o.quarn_root));
      const auto external = o.external_root ? list_base_path_files(normalize_override_value(*o.external_root))
                                            : std::vector<std::string>{};
      const std::vector<std::string_view> stems = {"bef",      "akm",      "uddf",    "vnds",    "dod",
                                                   "dodsaars", "dodsaasg", "lpr_adm", "lpr_bes", "lpr_diag"};
      auto find = [&](std::string_view stem) {
        return discover_prefix_stem(listing, stem, longer_siblings(stem, stems), external);
      };
      auto prefix_register = [&](std::string_view stem, auto& slot) {
        if (auto found = find(stem)) use_discovered(register_or_default(slot), *found);
      };
      prefix_register("bef", config.cohort.bef);
      prefix_register("akm", config.cohort.akm);
      prefix_register("uddf", config.cohort.uddf);
      if (auto found = find("vnds")) use_discovered(vnds_config_or_default(config), *found);
      prefix_register("dod", config.cohort.dod);
      prefix_register("dodsaars", config.cohort.dodsaars);
      prefix_register("dodsaasg", config.cohort.dodsaasg);
      auto& lpr = config.components.lpr_or_insert_default();
      if (auto f = find("lpr_adm")) lpr.lpr2_admissions_path = f->value;
      if (auto f = find("lpr_bes")) lpr.lpr2_visits_path = f->value;
      if (auto f = find("lpr_diag")) lpr.lpr2_diagnoses_path = f->value;
    }
  }

  // 6. Per-register paths; every register table exists afterwards.
  auto set_path = [](std::string& field, const std::optional<std::string>& value) {
    if (value) field = normalize_override_value(*value);
  };
  set_path(register_or_default(config.cohort.bef).source_path, o.bef_source_path);
  set_path(register_or_default(config.cohort.akm).source_path, o.akm_source_path);
  set_path(register_or_default(config.cohort.uddf).source_path, o.uddf_source_path);
  set_path(register_or_default(config.cohort.mfr).source_path, o.mfr_source_path);
  set_path(vnds_config_or_default(config).source_path, o.vnds_source_path);
  set_path(register_or_default(config.cohort.dod).source_path, o.dod_source_path);
  set_path(register_or_default(config.cohort.dodsaars).source_path, o.dodsaars_source_path);
  set_path(register_or_default(config.cohort.dodsaasg).source_path, o.dodsaasg_source_path);

  // 7. Output directory again: both analysis directories follow the report directory.
  if (o.output_dir) {
    auto& a = analysis_or_default();
    a.input_dir = config.report.output_dir;
    a.output_dir = config.report.output_dir;
  }
}

void PipelineConfig::apply_overrides(const SourceOverrides& overrides) { config::apply_overrides(*this, overrides); }

}  // namespace korvane::config
