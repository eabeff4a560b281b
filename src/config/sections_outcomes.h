// The [outcomes] section: the study's outcome component names and a
// winsorize setting. Held as data and written back unchanged.
#pragma once

#include <string>
#include <vector>

#include "config/json_writer.h"
#include "config/record_reader.h"
#include "config/toml_writer.h"

namespace korvane::config {

// [outcomes.winsorize]: both keys are required in a table that is present;
// the member values are those of a wholly absent table.
struct WinsorizeConfig {
  bool enabled = false;
  double p = 0.99;
  bool operator==(const WinsorizeConfig&) const = default;
};

struct OutcomesConfig {
  std::vector<std::string> components = {"Healthcare",        "Pharmaceuticals", "Rehabilitation",
                                         "MunicipalServices", "SocialBenefits",  "ProductivityLoss"};
  WinsorizeConfig winsorize;

  // The section when the file has no [outcomes]; also the value of every key
  // missing from a present one.
  static OutcomesConfig section_default() { return OutcomesConfig{}; }
  bool operator==(const OutcomesConfig&) const = default;
};

const RecordSpec<WinsorizeConfig>& winsorize_spec();
const RecordSpec<OutcomesConfig>& outcomes_spec();
void serialize_outcomes_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const OutcomesConfig& outcomes);
void write_outcomes_json(JsonWriter& json, const OutcomesConfig& outcomes);

}  // namespace korvane::config
