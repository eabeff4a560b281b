/*
 * Reads the [models] section into one record and writes it back as TOML or JSON. Reading enters
 * through ModelsReader, which hands the value to the spec; the spec fills the keys it lists and
 * skips the rest, and a finishing step then offers the skipped keys to two groups of interaction
 * settings and fails on what remains. Both writers put those settings directly in the models
 * table, where the reader looks for them.
 */
#include "config/sections_models.h"

#include <functional>
#include <string_view>

namespace korvane::config {

// Five bands of five years with both ends included, covering ages 0 to 24 without gap or overlap.
// They are labels, not parsed numbers.
std::vector<std::string> default_age_bands() { return {"0-4", "5-9", "10-14", "15-19", "20-24"}; }

std::vector<std::string> default_descriptive_strata() {
  return {"overall", "age_band", "age_band_sex", "severity", "diagnosis", "exposure", "sex"};
}

namespace {
// Both helpers test one value and give the other word for anything else. Their words must equal
// the enum tables in models_spec() for written files to be readable.
const char* profile_word(RuntimeProfile p) { return p == RuntimeProfile::Standard ? "standard" : "fast"; }
const char* policy_word(ConvergencePolicy p) { return p == ConvergencePolicy::Relaxed ? "relaxed" : "strict"; }
}  // namespace

// The starting record for a [models] table that is present, handed to models_spec(). Five members
// differ from section_default(): a table without interaction_error_threshold gets 0.0 and one
// without model_selection_source gets an empty string, whatever the section default holds.
ModelsConfig models_absent_keys() {
  ModelsConfig m = ModelsConfig::section_default();
  m.model_selection_source.clear();
  m.model_selection_metric.clear();
  m.interaction_error_threshold = 0.0;
  m.interaction_error_metric.clear();
  m.interaction_min_group_size = 0;
  return m;
}

// All four keys are required, so a partly filled table fails instead of being mixed with defaults.
// Both writers below emit all four.
const RecordSpec<RegularizationConfig>& regularization_spec() {
  using R = RegularizationConfig;
  static const auto spec = RecordSpec<R>("RegularizationConfig")
                               .required("type", &R::type, StringReader{})
                               .required("lambda", &R::lambda, FloatReader{})
                               .required("alpha", &R::alpha, FloatReader{})
                               .required("exclude_intercept", &R::exclude_intercept, BoolReader{});
  return spec;
}

const RecordSpec<PerComponentConfig>& per_component_spec() {
  using P = PerComponentConfig;
  // The lambda supplies the values for missing keys: a table with only enabled = true gets
  // max_components 0. The initialiser is positional, so it depends on the order of the members in
  // the record.
  static const auto spec = RecordSpec<P>("PerComponentConfig", UnknownKeys::Reject, [] { return P{false, 0}; })
                               .key("enabled", &P::enabled, BoolReader{})
                               .key("max_components", &P::max_components, usize_reader());
  return spec;
}

namespace {

// One key of a flattened group: its name and how its value is stored.
struct GroupKey {
  // A view, not a copy: the text must outlive the static group table. The string literals used
  // below do.
  std::string_view name;
  // Erases the type of the reader and member, so that bool, number and text settings fit in one
  // vector.
  std::function<ReadStatus(ModelsConfig&, const TomlValue&)> read;
};

// The member pointer and the reader are captured by value because the closure is stored and runs
// long after this call has returned. If the reader fails, its error is returned as is; the caller
// adds the key name.
template <class T, class Reader>
GroupKey group_key(std::string_view name, T ModelsConfig::*member, Reader reader) {
  return {name, [member, reader](ModelsConfig& m, const TomlValue& v) -> ReadStatus {
            KORVANE_ASSIGN_OR_RETURN(m.*member, reader(v));
            return {};
          }};
}

// Reads the set-aside keys of the table: first the ExposureInteractions group
// takes its keys, then InteractionSettings; any key left fails.
ReadStatus read_flattened_groups(ModelsConfig& m, const TomlValue& v) {
  // A date-time is treated as a table whose single key is kTomlDatetimeKey. No group knows that
  // key, so it fails as an unknown field.
  if (v.kind == TomlKind::DateTime) {
    ReadError e = read_error("unknown field `" + std::string(kTomlDatetimeKey) + "`", v);
    return std::unexpected(std::move(e));
  }
  // Values without keys have nothing to hand out, so the record stays as it is. Arrays do not get
  // this far through ModelsReader, which refuses them first.
  if (v.kind != TomlKind::Table) return {};
  using M = ModelsConfig;
  // The order of the outer list decides which error is reported first. With bad values for both
  // auto_interactions and include_exposed_age_interaction, the second is reported, although it
  // sorts later, because its group comes first.
  static const std::vector<std::vector<GroupKey>> groups = {
      {group_key("include_exposed_age_interaction", &M::include_exposed_age_interaction, BoolReader{}),
       group_key("include_exposed_severity_interactions", &M::include_exposed_severity_interactions, BoolReader{}),
       group_key("include_exposed_diagnosis_interactions", &M::include_exposed_diagnosis_interactions,
                 BoolReader{})},
      {group_key("auto_interactions", &M::auto_interactions, BoolReader{}),
       group_key("interaction_error_threshold", &M::interaction_error_threshold, FloatReader{}),
       group_key("interaction_error_metric", &M::interaction_error_metric, StringReader{}),
       group_key("interaction_min_group_size", &M::interaction_min_group_size, usize_reader())}};
  // Asking the spec for its names keeps the two sides in step: a key added to models_spec() is no
  // longer set aside here. The call is valid only at read time, after the spec's static has been
  // initialised.
  const auto own = models_spec().key_names();
  std::vector<const TomlEntry*> set_aside;
  for (const TomlEntry* entry : v.table.sorted_entries()) {
    bool is_own = false;
    for (const auto& k : own) is_own = is_own || k == entry->key;
    if (!is_own) set_aside.push_back(entry);
  }
  // Runs parallel to set_aside, index by index, so the last loop can tell leftovers from keys that
  // a group has read.
  std::vector<bool> taken(set_aside.size(), false);
  for (const auto& group : groups) {
    for (std::size_t i = 0; i < set_aside.size(); ++i) {
      for (const auto& key : group) {
        if (key.name != set_aside[i]->key) continue;
        taken[i] = true;
        if (auto st = key.read(m, *set_aside[i]->value); !st) {
          ReadError e = std::move(st).error();
          // The key goes to the front because the reader's own path, if it has one, lies deeper
          // inside this value. The path then reads from the outside in.
          e.path.insert(e.path.begin(), set_aside[i]->key);
          return std::unexpected(std::move(e));
        }
      }
    }
  }
  // Comes after the groups, so a bad value in a known key is reported before an unknown key. Among
  // several leftovers the first in sorted order is named, and the span points at the key, not its
  // value.
  for (std::size_t i = 0; i < set_aside.size(); ++i) {
    if (taken[i]) continue;
    ReadError e;
    e.message = "unknown field `" + set_aside[i]->key + "`";
    e.span = set_aside[i]->key_span;
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

// Skip is needed here: the interaction keys are not listed in this spec, so rejecting unknown keys
// would refuse auto_interactions before the finishing step could take it. Misspelt keys still
// fail, in read_flattened_groups().
const RecordSpec<ModelsConfig>& models_spec() {
  using M = ModelsConfig;
  static const auto spec =
      RecordSpec<M>("ModelsConfig", UnknownKeys::Skip, &models_absent_keys)
          .key("runtime_profile", &M::runtime_profile,
               enum_reader<RuntimeProfile>({{"standard", RuntimeProfile::Standard}, {"fast", RuntimeProfile::Fast}}))
          .key("convergence_policy", &M::convergence_policy,
               enum_reader<ConvergencePolicy>(
                   {{"relaxed", ConvergencePolicy::Relaxed}, {"strict", ConvergencePolicy::Strict}}))
          .key("enable_mtp", &M::enable_mtp, BoolReader{})
          .key("primary", &M::primary, StringReader{})
          .key("candidates", &M::candidates, list_of(StringReader{}))
          .key("tweedie_powers", &M::tweedie_powers, list_of(FloatReader{}))
          .key("cv_folds", &M::cv_folds, usize_reader())
          .key("regularization", &M::regularization, record_reader(regularization_spec()))
          .key("robust_se", &M::robust_se, BoolReader{})
          .key("cluster", &M::cluster, optional_of(StringReader{}))
          .key("model_selection_source", &M::model_selection_source, StringReader{})
          .key("model_selection_metric", &M::model_selection_metric, StringReader{})
          .key("calibration_min_group_size", &M::calibration_min_group_size, usize_reader())
          .key("calibration_age_bands", &M::calibration_age_bands, list_of(StringReader{}))
          .key("calibration_groups", &M::calibration_groups, list_of(StringReader{}))
          .key("per_component", &M::per_component, record_reader(per_component_spec()))
          .finish(&read_flattened_groups);
  return spec;
}

ReadResult<ModelsConfig> ModelsReader::operator()(const TomlValue& v) const {
  // The finishing step returns success for values that are not tables, so it would not report an
  // array itself.
  if (v.kind == TomlKind::Array) return std::unexpected(invalid_type(v, expected()));
  return models_spec().read(v);
}

// Keys still go to `t` after the `regularization` table has been opened. The table id, not the
// call order, says where a key belongs; in TOML text a key after a sub-table header would fall
// into that sub-table.
void serialize_models_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ModelsConfig& m) {
  auto t = doc.open_table(root, "models");
  doc.write_string(t, "runtime_profile", profile_word(m.runtime_profile));
  doc.write_string(t, "convergence_policy", policy_word(m.convergence_policy));
  doc.write_bool(t, "enable_mtp", m.enable_mtp);
  doc.write_string(t, "primary", m.primary);
  doc.write_strings(t, "candidates", m.candidates);
  doc.write_doubles(t, "tweedie_powers", m.tweedie_powers);
  doc.write_uint(t, "cv_folds", m.cv_folds);
  auto r = doc.open_table(t, "regularization");
  doc.write_string(r, "type", m.regularization.type);
  doc.write_double(r, "lambda", m.regularization.lambda);
  doc.write_double(r, "alpha", m.regularization.alpha);
  doc.write_bool(r, "exclude_intercept", m.regularization.exclude_intercept);
  doc.write_bool(t, "robust_se", m.robust_se);
  // TOML has no null, so an optional value needs this conditional call instead of write_string.
  doc.write_string_if(t, "cluster", m.cluster);
  doc.write_string(t, "model_selection_source", m.model_selection_source);
  doc.write_string(t, "model_selection_metric", m.model_selection_metric);
  // The seven interaction settings are written straight into [models]. Put in a sub-table, they
  // would be read back as an unknown field.
  doc.write_bool(t, "include_exposed_age_interaction", m.include_exposed_age_interaction);
  doc.write_bool(t, "include_exposed_severity_interactions", m.include_exposed_severity_interactions);
  doc.write_bool(t, "include_exposed_diagnosis_interactions", m.include_exposed_diagnosis_interactions);
  doc.write_bool(t, "auto_interactions", m.auto_interactions);
  doc.write_double(t, "interaction_error_threshold", m.interaction_error_threshold);
  doc.write_string(t, "interaction_error_metric", m.interaction_error_metric);
  doc.write_uint(t, "interaction_min_group_size", m.interaction_min_group_size);
  doc.write_uint(t, "calibration_min_group_size", m.calibration_min_group_size);
  doc.write_strings(t, "calibration_age_bands", m.calibration_age_bands);
  doc.write_strings(t, "calibration_groups", m.calibration_groups);
  auto p = doc.open_table(t, "per_component");
  doc.write_bool(p, "enabled", m.per_component.enabled);
  doc.write_uint(p, "max_components", m.per_component.max_components);
}

// Uses the same key names, order and enum words as the TOML writer, so a new setting has to be
// added to both.
void write_models_json(JsonWriter& json, const ModelsConfig& m) {
  json.begin_object();
  json.member("runtime_profile", profile_word(m.runtime_profile));
  json.member("convergence_policy", policy_word(m.convergence_policy));
  json.member("enable_mtp", m.enable_mtp);
  json.member("primary", m.primary);
  json.member("candidates", m.candidates);
  json.member("tweedie_powers", m.tweedie_powers);
  json.member("cv_folds", m.cv_folds);
  // A nested object is the value of the key just written, so begin_object() must follow key()
  // directly and be closed before the next member of the outer object.
  json.key("regularization");
  json.begin_object();
  json.member("type", m.regularization.type);
  json.member("lambda", m.regularization.lambda);
  json.member("alpha", m.regularization.alpha);
  json.member("exclude_intercept", m.regularization.exclude_intercept);
  json.end_object();
  json.member("robust_se", m.robust_se);
  json.member("cluster", m.cluster);
  json.member("model_selection_source", m.model_selection_source);
  json.member("model_selection_metric", m.model_selection_metric);
  json.member("include_exposed_age_interaction", m.include_exposed_age_interaction);
  json.member("include_exposed_severity_interactions", m.include_exposed_severity_interactions);
  json.member("include_exposed_diagnosis_interactions", m.include_exposed_diagnosis_interactions);
  json.member("auto_interactions", m.auto_interactions);
  json.member("interaction_error_threshold", m.interaction_error_threshold);
  json.member("interaction_error_metric", m.interaction_error_metric);
  json.member("interaction_min_group_size", m.interaction_min_group_size);
  json.member("calibration_min_group_size", m.calibration_min_group_size);
  json.member("calibration_age_bands", m.calibration_age_bands);
  json.member("calibration_groups", m.calibration_groups);
  json.key("per_component");
  json.begin_object();
  json.member("enabled", m.per_component.enabled);
  json.member("max_components", m.per_component.max_components);
  json.end_object();
  json.end_object();
}

}  // namespace korvane::config
