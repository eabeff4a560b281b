// The [components] section: the register sources and options of the study's
// cost and activity components. Only [components.lpr] is used by the
// prepare stage; the other sub-tables are read, their paths validated by the
// prepare stage, and written back.
//
// A default-constructed record holds the values of keys missing from a
// present table; a wholly absent [components] equals an empty one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.h"
#include "config/json_writer.h"
#include "config/record_reader.h"
#include "config/toml_writer.h"

namespace korvane::config {

struct PrescriptionComponentConfig {
  std::string source_path;  // required
  SourceFormat source_format = SourceFormat::Sas7bdat;
  std::vector<std::uint8_t> atc_levels;
  bool emit_cost_placeholder = false;
  bool operator==(const PrescriptionComponentConfig&) const = default;
};

// [components.lpr]. The four contact paths are required; members hold the
// values of the other keys when they are missing.
struct LprComponentConfig {
  std::string lpr2_admissions_path;
  std::string lpr2_visits_path;
  std::optional<std::string> lpr2_diagnoses_path;
  std::string lpr3_kontakter_path;
  std::string lpr3_kontakt_path;
  std::optional<std::string> lpr3_diagnoser_path;
  std::optional<std::string> lpr3_diagnose_path;
  std::vector<std::string> kvr_inpatient_contact_types;
  bool kvr_allow_outpatient = false;
  std::optional<std::string> kvr_primary_source;
  std::vector<std::string> acute_codes;
  std::vector<std::string> elective_codes;
  std::optional<double> elective_threshold;
  std::optional<double> acute_threshold;
  std::optional<std::string> department_field;
  std::optional<std::string> patient_type_method;
  // Hours; its value in milliseconds always fits a signed 64-bit integer
  // (larger windows are refused when the file is read).
  std::optional<std::int64_t> stitch_window_hours;
  std::optional<std::uint64_t> stitch_partitions;

  // The table the register-file discovery creates when the file has none:
  // empty paths, outpatient evidence allowed, primary source "contact".
  static LprComponentConfig loader_default();
  bool operator==(const LprComponentConfig&) const = default;
};

struct HospitalDrugsComponentConfig {
  std::string source_path;  // required
  SourceFormat source_format = SourceFormat::Sas7bdat;
  std::optional<std::string> lookup_path;
  std::optional<SourceFormat> lookup_format;
  bool operator==(const HospitalDrugsComponentConfig&) const = default;
};

struct PrimarySectorComponentConfig {
  std::string sssy_path;  // required
  std::optional<std::string> sysi_path;
  std::optional<std::string> ssko_path;
  bool ssko_qc_only = true;
  SourceFormat source_format = SourceFormat::Sas7bdat;
  bool operator==(const PrimarySectorComponentConfig&) const = default;
};

// Weight tables: every key is required in a table that is given; the member
// values are those of a table left out as a whole.
struct LprProxyWeights {
  double inpatient = 3.0;
  double emergency = 1.5;
  double outpatient = 1.0;
  double acute_outpatient = 1.0;
  double elective_outpatient = 1.0;
  double unknown = 1.0;
  double bed_day = 0.5;
  double contact = 0.0;
  bool operator==(const LprProxyWeights&) const = default;
};

struct LmdbProxyWeights {
  double dispenses = 1.0;
  double atc_distinct = 0.25;
  double volume = 0.0;
  bool operator==(const LmdbProxyWeights&) const = default;
};

struct PrimarySectorProxyWeights {
  double contacts = 1.0;
  double services = 0.5;
  bool operator==(const PrimarySectorProxyWeights&) const = default;
};

struct ProxyConfig {
  bool enabled = false;
  bool include_raw_metrics = false;
  LprProxyWeights lpr_weights;
  LmdbProxyWeights lmdb_weights;
  PrimarySectorProxyWeights primary_sector_weights;
  bool operator==(const ProxyConfig&) const = default;
};

struct ComponentAvailabilityOverride {
  std::string component;
  std::string metric;
  std::int32_t start_year = 0;
  std::int32_t end_year = 0;
  bool operator==(const ComponentAvailabilityOverride&) const = default;
};

struct ComponentsConfig {
  std::optional<PrescriptionComponentConfig> prescriptions;
  std::optional<LprComponentConfig> lpr;
  std::optional<HospitalDrugsComponentConfig> hospital_drugs;
  std::optional<PrimarySectorComponentConfig> primary_sector;
  std::optional<ProxyConfig> proxy;
  bool follow_up_filter = false;
  std::vector<ComponentAvailabilityOverride> availability_overrides;

  static ComponentsConfig section_default() { return ComponentsConfig{}; }
  // The [components.lpr] table for changing, set to
  // `LprComponentConfig::loader_default()` when absent.
  LprComponentConfig& lpr_or_insert_default();
  bool operator==(const ComponentsConfig&) const = default;
};

const RecordSpec<PrescriptionComponentConfig>& prescriptions_spec();
const RecordSpec<LprComponentConfig>& lpr_component_spec();
const RecordSpec<HospitalDrugsComponentConfig>& hospital_drugs_spec();
const RecordSpec<PrimarySectorComponentConfig>& primary_sector_spec();
const RecordSpec<LprProxyWeights>& lpr_proxy_weights_spec();
const RecordSpec<LmdbProxyWeights>& lmdb_proxy_weights_spec();
const RecordSpec<PrimarySectorProxyWeights>& primary_sector_proxy_weights_spec();
const RecordSpec<ProxyConfig>& proxy_spec();
const RecordSpec<ComponentAvailabilityOverride>& availability_override_spec();
const RecordSpec<ComponentsConfig>& components_spec();

// Calls `text` or `optional_text` on every register source path of the
// section's present records (the raw-data catalogue rewrites them).
void for_each_component_source_path(ComponentsConfig& components, const std::function<void(std::string&)>& text,
                                    const std::function<void(std::optional<std::string>&)>& optional_text);
void serialize_components_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ComponentsConfig& components);
void write_components_json(JsonWriter& json, const ComponentsConfig& components);

}  // namespace korvane::config
