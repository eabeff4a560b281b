// The [outcomes] section.
#pragma once

#include <string>
#include <vector>

#include "config/json_writer.h"
#include "config/record_reader.h"
#include "config/toml_writer.h"

namespace korvane::config {

struct WinsorizeConfig {
  bool enabled = false;
  double p = 0.99;
  bool operator==(const WinsorizeConfig&) const = default;
};

struct OutcomesConfig {
  std::vector<std::string> components = {"Healthcare",        "Pharmaceuticals", "Rehabilitation",
                                         "MunicipalServices", "SocialBenefits",  "ProductivityLoss"};
  WinsorizeConfig winsorize;

  // The section when the file has no [outcomes].
  static OutcomesConfig section_default() { return OutcomesConfig{}; }
  bool operator==(const OutcomesConfig&) const = default;
};

const RecordSpec<OutcomesConfig>& outcomes_spec();
void serialize_outcomes_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const OutcomesConfig& outcomes);
void write_outcomes_json(JsonWriter& json, const OutcomesConfig& outcomes);

}  // namespace korvane::config
