#include "config/sections_components.h"

namespace korvane::config {

LprComponentConfig& ComponentsConfig::lpr_or_insert_default() {
  if (!lpr) lpr = LprComponentConfig{};
  return *lpr;
}

void for_each_component_source_path(ComponentsConfig& components, const std::function<void(std::string&)>& text,
                                    const std::function<void(std::optional<std::string>&)>& optional_text) {
  if (components.lpr) {
    auto& l = *components.lpr;
    text(l.lpr2_admissions_path);
    text(l.lpr2_visits_path);
    optional_text(l.lpr2_diagnoses_path);
    text(l.lpr3_kontakter_path);
    text(l.lpr3_kontakt_path);
    optional_text(l.lpr3_diagnoser_path);
    optional_text(l.lpr3_diagnose_path);
  }
}

const RecordSpec<ComponentsConfig>& components_spec() {
  using L = LprComponentConfig;
  static const auto lpr =
      RecordSpec<L>("LprComponentConfig")
          .key("lpr2_admissions_path", &L::lpr2_admissions_path, StringReader{})
          .key("lpr2_visits_path", &L::lpr2_visits_path, StringReader{})
          .key("lpr2_diagnoses_path", &L::lpr2_diagnoses_path, optional_of(StringReader{}))
          .key("lpr3_kontakter_path", &L::lpr3_kontakter_path, StringReader{})
          .key("lpr3_kontakt_path", &L::lpr3_kontakt_path, StringReader{})
          .key("lpr3_diagnoser_path", &L::lpr3_diagnoser_path, optional_of(StringReader{}))
          .key("lpr3_diagnose_path", &L::lpr3_diagnose_path, optional_of(StringReader{}))
          .key("kvr_inpatient_contact_types", &L::kvr_inpatient_contact_types, list_of(StringReader{}))
          .key("kvr_allow_outpatient", &L::kvr_allow_outpatient, BoolReader{})
          .key("kvr_primary_source", &L::kvr_primary_source, optional_of(StringReader{}))
          .key("acute_codes", &L::acute_codes, list_of(StringReader{}))
          .key("elective_codes", &L::elective_codes, list_of(StringReader{}))
          .key("elective_threshold", &L::elective_threshold, optional_of(FloatReader{}))
          .key("acute_threshold", &L::acute_threshold, optional_of(FloatReader{}))
          .key("department_field", &L::department_field, optional_of(StringReader{}))
          .key("patient_type_method", &L::patient_type_method, optional_of(StringReader{}))
          .key("stitch_window_hours", &L::stitch_window_hours, optional_of(i64_reader()))
          .key("stitch_partitions", &L::stitch_partitions, optional_of(usize_reader()));
  using O = ComponentAvailabilityOverride;
  static const auto availability = RecordSpec<O>("ComponentAvailabilityOverride")
                                       .required("component", &O::component, StringReader{})
                                       .required("metric", &O::metric, StringReader{})
                                       .required("start_year", &O::start_year, i32_reader())
                                       .required("end_year", &O::end_year, i32_reader());
  using C = ComponentsConfig;
  static const auto spec = RecordSpec<C>("ComponentsConfig")
                               .key("lpr", &C::lpr, optional_of(record_reader(lpr)))
                               .key("follow_up_filter", &C::follow_up_filter, BoolReader{})
                               .key("availability_overrides", &C::availability_overrides,
                                    list_of(record_reader(availability)));
  return spec;
}

void serialize_components_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ComponentsConfig& components) {
  auto t = doc.open_table(root, "components");
  if (components.lpr) {
    const auto& l = *components.lpr;
    auto s = doc.open_table(t, "lpr");
    doc.write_string(s, "lpr2_admissions_path", l.lpr2_admissions_path);
    doc.write_string(s, "lpr2_visits_path", l.lpr2_visits_path);
    doc.write_string_if(s, "lpr2_diagnoses_path", l.lpr2_diagnoses_path);
    doc.write_string(s, "lpr3_kontakter_path", l.lpr3_kontakter_path);
    doc.write_string(s, "lpr3_kontakt_path", l.lpr3_kontakt_path);
    doc.write_string_if(s, "lpr3_diagnoser_path", l.lpr3_diagnoser_path);
    doc.write_string_if(s, "lpr3_diagnose_path", l.lpr3_diagnose_path);
    doc.write_strings(s, "kvr_inpatient_contact_types", l.kvr_inpatient_contact_types);
    doc.write_bool(s, "kvr_allow_outpatient", l.kvr_allow_outpatient);
    doc.write_string_if(s, "kvr_primary_source", l.kvr_primary_source);
    doc.write_strings(s, "acute_codes", l.acute_codes);
    doc.write_strings(s, "elective_codes", l.elective_codes);
    doc.write_double_if(s, "elective_threshold", l.elective_threshold);
    doc.write_double_if(s, "acute_threshold", l.acute_threshold);
    doc.write_string_if(s, "department_field", l.department_field);
    doc.write_string_if(s, "patient_type_method", l.patient_type_method);
    if (l.stitch_window_hours) doc.write_int(s, "stitch_window_hours", *l.stitch_window_hours);
    doc.write_uint_if(s, "stitch_partitions", l.stitch_partitions);
  }
  doc.write_bool(t, "follow_up_filter", components.follow_up_filter);
  if (components.availability_overrides.empty()) {
    doc.write_value(t, "availability_overrides", "[]");
  } else {
    for (const auto& o : components.availability_overrides) {
      auto e = doc.open_array_table(t, "availability_overrides");
      doc.write_string(e, "component", o.component);
      doc.write_string(e, "metric", o.metric);
      doc.write_int(e, "start_year", o.start_year);
      doc.write_int(e, "end_year", o.end_year);
    }
  }
}

void write_components_json(JsonWriter& json, const ComponentsConfig& components) {
  json.begin_object();
  json.key("prescriptions");
  json.null();
  json.key("lpr");
  if (components.lpr) {
    const auto& l = *components.lpr;
    json.begin_object();
    json.member("lpr2_admissions_path", l.lpr2_admissions_path);
    json.member("lpr2_visits_path", l.lpr2_visits_path);
    json.member("lpr2_diagnoses_path", l.lpr2_diagnoses_path);
    json.member("lpr3_kontakter_path", l.lpr3_kontakter_path);
    json.member("lpr3_kontakt_path", l.lpr3_kontakt_path);
    json.member("lpr3_diagnoser_path", l.lpr3_diagnoser_path);
    json.member("lpr3_diagnose_path", l.lpr3_diagnose_path);
    json.member("kvr_inpatient_contact_types", l.kvr_inpatient_contact_types);
    json.member("kvr_allow_outpatient", l.kvr_allow_outpatient);
    json.member("kvr_primary_source", l.kvr_primary_source);
    json.member("acute_codes", l.acute_codes);
    json.member("elective_codes", l.elective_codes);
    json.member("elective_threshold", l.elective_threshold);
    json.member("acute_threshold", l.acute_threshold);
    json.member("department_field", l.department_field);
    json.member("patient_type_method", l.patient_type_method);
    json.member("stitch_window_hours", l.stitch_window_hours);
    json.member("stitch_partitions", l.stitch_partitions);
    json.end_object();
  } else {
    json.null();
  }
  json.key("hospital_drugs");
  json.null();
  json.key("primary_sector");
  json.null();
  json.key("proxy");
  json.null();
  json.member("follow_up_filter", components.follow_up_filter);
  json.key("availability_overrides");
  json.begin_array();
  for (const auto& o : components.availability_overrides) {
    json.begin_object();
    json.member("component", o.component);
    json.member("metric", o.metric);
    json.member("start_year", o.start_year);
    json.member("end_year", o.end_year);
    json.end_object();
  }
  json.end_array();
  json.end_object();
}

}  // namespace korvane::config
