// The [components] section. Read today: [components.lpr], `follow_up_filter`
// and the `availability_overrides` list; the prescriptions, hospital drugs,
// primary sector and proxy sub-tables are not yet read and stay unset.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/json_writer.h"
#include "config/record_reader.h"
#include "config/toml_writer.h"

namespace korvane::config {

struct LprComponentConfig {
  std::string lpr2_admissions_path;
  std::string lpr2_visits_path;
  std::optional<std::string> lpr2_diagnoses_path;
  std::string lpr3_kontakter_path;
  std::string lpr3_kontakt_path;
  std::optional<std::string> lpr3_diagnoser_path;
  std::optional<std::string> lpr3_diagnose_path;
  std::vector<std::string> kvr_inpatient_contact_types;
  bool kvr_allow_outpatient = true;
  std::optional<std::string> kvr_primary_source = std::string("contact");
  std::vector<std::string> acute_codes;
  std::vector<std::string> elective_codes;
  std::optional<double> elective_threshold;
  std::optional<double> acute_threshold;
  std::optional<std::string> department_field;
  std::optional<std::string> patient_type_method;
  std::optional<std::int64_t> stitch_window_hours;
  std::optional<std::uint64_t> stitch_partitions;
  bool operator==(const LprComponentConfig&) const = default;
};

struct ComponentAvailabilityOverride {
  std::string component;
  std::string metric;
  std::int32_t start_year = 0;
  std::int32_t end_year = 0;
  bool operator==(const ComponentAvailabilityOverride&) const = default;
};

struct ComponentsConfig {
  std::optional<LprComponentConfig> lpr;
  bool follow_up_filter = true;
  std::vector<ComponentAvailabilityOverride> availability_overrides;

  static ComponentsConfig section_default() { return ComponentsConfig{}; }
  // The [components.lpr] table for changing, created with its defaults when absent.
  LprComponentConfig& lpr_or_insert_default();
  bool operator==(const ComponentsConfig&) const = default;
};

const RecordSpec<ComponentsConfig>& components_spec();

// Calls `text` or `optional_text` on every register source path of the
// section's present records (the raw-data catalogue rewrites them).
void for_each_component_source_path(ComponentsConfig& components, const std::function<void(std::string&)>& text,
                                    const std::function<void(std::optional<std::string>&)>& optional_text);
void serialize_components_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ComponentsConfig& components);
void write_components_json(JsonWriter& json, const ComponentsConfig& components);

}  // namespace korvane::config
