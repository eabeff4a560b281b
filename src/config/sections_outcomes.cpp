/*
 * Maps the [outcomes] table between the configuration file and OutcomesConfig: the specs tell the
 * record reader which member each key fills, and two writers put the same keys out as TOML and as
 * JSON. A key added to a spec needs a line in both writers, or its value is lost on the way out.
 */
#include "config/sections_outcomes.h"

namespace korvane::config {

const RecordSpec<WinsorizeConfig>& winsorize_spec() {
  static const auto spec = RecordSpec<WinsorizeConfig>("WinsorizeConfig")
                               .required("enabled", &WinsorizeConfig::enabled, BoolReader{})
                               .required("p", &WinsorizeConfig::p, FloatReader{});
  return spec;
}

const RecordSpec<OutcomesConfig>& outcomes_spec() {
  // Built once, on the first call; winsorize_spec() runs during that build, so the nested spec
  // exists before it is used here.
  static const auto spec =
      RecordSpec<OutcomesConfig>("OutcomesConfig", UnknownKeys::Reject, &OutcomesConfig::section_default)
          .key("components", &OutcomesConfig::components, list_of(StringReader{}))
          .key("winsorize", &OutcomesConfig::winsorize, record_reader(winsorize_spec()));
  return spec;
}

void serialize_outcomes_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const OutcomesConfig& outcomes) {
  auto t = doc.open_table(root, "outcomes");
  doc.write_strings(t, "components", outcomes.components);
  auto w = doc.open_table(t, "winsorize");
  doc.write_bool(w, "enabled", outcomes.winsorize.enabled);
  doc.write_double(w, "p", outcomes.winsorize.p);
}

void write_outcomes_json(JsonWriter& json, const OutcomesConfig& outcomes) {
  json.begin_object();
  json.member("components", outcomes.components);
  json.key("winsorize");
  json.begin_object();
  json.member("enabled", outcomes.winsorize.enabled);
  json.member("p", outcomes.winsorize.p);
  json.end_object();
  json.end_object();
}

}  // namespace korvane::config
