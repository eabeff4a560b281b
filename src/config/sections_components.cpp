/*
 * Describes how the [components] section is read, and writes it back as TOML or JSON. Each record
 * has a spec that ties key names to fields, and the specs nest until components_spec() covers the
 * whole section. The two writers walk the same records by hand, so a key lives in three places:
 * its spec, the TOML writer and the JSON writer. A new or renamed key has to be changed in all of
 * them, and a new path also in for_each_component_source_path(). TOML leaves out a component that
 * is not set, while JSON prints it as null.
 */
#include "config/sections_components.h"

#include <limits>

#include "config/sections.h"

namespace korvane::config {

// Starts from the plain record and overrides two fields. The four paths that lpr_component_spec()
// requires are not filled in here, so a record made this way has them as the constructor left
// them.
LprComponentConfig LprComponentConfig::loader_default() {
  LprComponentConfig l;
  l.kvr_allow_outpatient = true;
  l.kvr_primary_source = "contact";
  return l;
}

// Gives callers a record they can edit in place. The reference points into this object's optional,
// so it stops being valid once lpr is reset or the ComponentsConfig is destroyed.
LprComponentConfig& ComponentsConfig::lpr_or_insert_default() {
  // A record that is already there is returned as it stands; the loader defaults are not merged
  // into it.
  if (!lpr) lpr = LprComponentConfig::loader_default();
  return *lpr;
}

// Hands out the paths by mutable reference, so a callback can rewrite them in place. Components
// that are not set are skipped, and nothing is inserted. Both functions must be callable, since
// invoking an empty std::function throws std::bad_function_call. The proxy and the availability
// overrides are not visited because their specs have no path keys.
void for_each_component_source_path(ComponentsConfig& components, const std::function<void(std::string&)>& text,
                                    const std::function<void(std::optional<std::string>&)>& optional_text) {
  if (components.prescriptions) text(components.prescriptions->source_path);
  if (components.lpr) {
    auto& l = *components.lpr;
    text(l.lpr2_admissions_path);
    text(l.lpr2_visits_path);
    // Passed on even when it holds no value, so the callback has to test it. This also lets a
    // callback fill in a missing path.
    optional_text(l.lpr2_diagnoses_path);
    text(l.lpr3_kontakter_path);
    text(l.lpr3_kontakt_path);
    optional_text(l.lpr3_diagnoser_path);
    optional_text(l.lpr3_diagnose_path);
  }
  if (components.hospital_drugs) {
    text(components.hospital_drugs->source_path);
    optional_text(components.hospital_drugs->lookup_path);
  }
  if (components.primary_sector) {
    auto& p = *components.primary_sector;
    text(p.sssy_path);
    optional_text(p.sysi_path);
    optional_text(p.ssko_path);
  }
}

namespace {

// A stitching window in hours: a signed 64-bit integer whose value in
// milliseconds also fits one, so the stitching can turn it into a duration
// without overflow.
struct StitchWindowHoursReader {
  using value_type = std::int64_t;
  // 60 minutes times 60 seconds times 1000 milliseconds.
  static constexpr std::int64_t kMillisPerHour = 3'600'000;
  // Reads a plain signed integer first and then narrows the range. Zero and negative hours pass,
  // as long as their size stays within the limit.
  ReadResult<std::int64_t> operator()(const TomlValue& v) const {
    auto hours = i64_reader()(v);
    // A value that is not an integer keeps the error of the integer reader; the range message
    // below is for numbers alone.
    if (!hours) return hours;
    // Division drops the remainder: 9223372036854775807 / 3600000 gives 2562047788015. That many
    // hours make 9223372036854000000 ms, which still fits, and one hour more would not.
    constexpr std::int64_t max_hours = std::numeric_limits<std::int64_t>::max() / kMillisPerHour;
    // Integer division rounds toward zero, so this is exactly -2562047788015 and the limits are
    // symmetric, as the message below says.
    constexpr std::int64_t min_hours = std::numeric_limits<std::int64_t>::min() / kMillisPerHour;
    if (*hours > max_hours || *hours < min_hours) {
      // The number in this text is written out by hand, so it has to follow any change to
      // kMillisPerHour.
      return std::unexpected(invalid_value(
          v, "stitch_window_hours of at most 2562047788015 hours either side of zero (milliseconds in i64)"));
    }
    return hours;
  }
  // Names the type alone. The permitted range appears only in the error built above.
  std::string expected() const { return "i64"; }
};

}  // namespace

// The static local is built on the first call, and C++ makes that initialisation thread-safe.
// Later calls return the same object, so the reference stays usable while the program runs. The
// other spec functions below follow the same pattern.
const RecordSpec<PrescriptionComponentConfig>& prescriptions_spec() {
  using R = PrescriptionComponentConfig;
  static const auto spec = RecordSpec<R>("PrescriptionComponentConfig")
                               .required("source_path", &R::source_path, PathReader{})
                               .key("source_format", &R::source_format, source_format_reader())
                               .key("atc_levels", &R::atc_levels, list_of(u8_reader()))
                               .key("emit_cost_placeholder", &R::emit_cost_placeholder, BoolReader{});
  return spec;
}

// The admissions, visits, kontakter and kontakt paths are required, while the three diagnosis
// paths may be missing. The keys stand in the same order as in write_lpr_toml() and
// write_lpr_json(), which makes a forgotten key easy to spot when the three are compared.
const RecordSpec<LprComponentConfig>& lpr_component_spec() {
  using L = LprComponentConfig;
  static const auto spec =
      RecordSpec<L>("LprComponentConfig")
          .required("lpr2_admissions_path", &L::lpr2_admissions_path, PathReader{})
          .required("lpr2_visits_path", &L::lpr2_visits_path, PathReader{})
          .key("lpr2_diagnoses_path", &L::lpr2_diagnoses_path, optional_of(PathReader{}))
          .required("lpr3_kontakter_path", &L::lpr3_kontakter_path, PathReader{})
          .required("lpr3_kontakt_path", &L::lpr3_kontakt_path, PathReader{})
          .key("lpr3_diagnoser_path", &L::lpr3_diagnoser_path, optional_of(PathReader{}))
          .key("lpr3_diagnose_path", &L::lpr3_diagnose_path, optional_of(PathReader{}))
          .key("kvr_inpatient_contact_types", &L::kvr_inpatient_contact_types, list_of(StringReader{}))
          .key("kvr_allow_outpatient", &L::kvr_allow_outpatient, BoolReader{})
          .key("kvr_primary_source", &L::kvr_primary_source, optional_of(StringReader{}))
          .key("acute_codes", &L::acute_codes, list_of(StringReader{}))
          .key("elective_codes", &L::elective_codes, list_of(StringReader{}))
          .key("elective_threshold", &L::elective_threshold, optional_of(FloatReader{}))
          .key("acute_threshold", &L::acute_threshold, optional_of(FloatReader{}))
          .key("department_field", &L::department_field, optional_of(StringReader{}))
          .key("patient_type_method", &L::patient_type_method, optional_of(StringReader{}))
          .key("stitch_window_hours", &L::stitch_window_hours, optional_of(StitchWindowHoursReader{}))
          .key("stitch_partitions", &L::stitch_partitions, optional_of(usize_reader()));
  return spec;
}

// The lookup path and its format are independent optional keys: this spec accepts either one
// without the other, and does not derive the lookup format from source_format.
const RecordSpec<HospitalDrugsComponentConfig>& hospital_drugs_spec() {
  using H = HospitalDrugsComponentConfig;
  static const auto spec = RecordSpec<H>("HospitalDrugsComponentConfig")
                               .required("source_path", &H::source_path, PathReader{})
                               .key("source_format", &H::source_format, source_format_reader())
                               .key("lookup_path", &H::lookup_path, optional_of(PathReader{}))
                               .key("lookup_format", &H::lookup_format, optional_of(source_format_reader()));
  return spec;
}

// sssy_path alone is required. There is a single source_format for the whole record, so the three
// paths cannot be given different formats here.
const RecordSpec<PrimarySectorComponentConfig>& primary_sector_spec() {
  using P = PrimarySectorComponentConfig;
  static const auto spec = RecordSpec<P>("PrimarySectorComponentConfig")
                               .required("sssy_path", &P::sssy_path, PathReader{})
                               .key("sysi_path", &P::sysi_path, optional_of(PathReader{}))
                               .key("ssko_path", &P::ssko_path, optional_of(PathReader{}))
                               .key("ssko_qc_only", &P::ssko_qc_only, BoolReader{})
                               .key("source_format", &P::source_format, source_format_reader());
  return spec;
}

// All eight weights are required, so a table that sets just some of them is an error and is not
// topped up with defaults.
const RecordSpec<LprProxyWeights>& lpr_proxy_weights_spec() {
  using W = LprProxyWeights;
  static const auto spec = RecordSpec<W>("LprProxyWeights")
                               .required("inpatient", &W::inpatient, FloatReader{})
                               .required("emergency", &W::emergency, FloatReader{})
                               .required("outpatient", &W::outpatient, FloatReader{})
                               .required("acute_outpatient", &W::acute_outpatient, FloatReader{})
                               .required("elective_outpatient", &W::elective_outpatient, FloatReader{})
                               .required("unknown", &W::unknown, FloatReader{})
                               .required("bed_day", &W::bed_day, FloatReader{})
                               .required("contact", &W::contact, FloatReader{});
  return spec;
}

const RecordSpec<LmdbProxyWeights>& lmdb_proxy_weights_spec() {
  using W = LmdbProxyWeights;
  static const auto spec = RecordSpec<W>("LmdbProxyWeights")
                               .required("dispenses", &W::dispenses, FloatReader{})
                               .required("atc_distinct", &W::atc_distinct, FloatReader{})
                               .required("volume", &W::volume, FloatReader{});
  return spec;
}

const RecordSpec<PrimarySectorProxyWeights>& primary_sector_proxy_weights_spec() {
  using W = PrimarySectorProxyWeights;
  static const auto spec = RecordSpec<W>("PrimarySectorProxyWeights")
                               .required("contacts", &W::contacts, FloatReader{})
                               .required("services", &W::services, FloatReader{});
  return spec;
}

// The weight tables are optional as a whole but complete inside: a file may leave out lpr_weights,
// yet if the table is there it must give all eight numbers. The same holds for the three lmdb
// weights and the two primary sector weights.
const RecordSpec<ProxyConfig>& proxy_spec() {
  using P = ProxyConfig;
  static const auto spec =
      RecordSpec<P>("ProxyConfig")
          .key("enabled", &P::enabled, BoolReader{})
          .key("include_raw_metrics", &P::include_raw_metrics, BoolReader{})
          .key("lpr_weights", &P::lpr_weights, record_reader(lpr_proxy_weights_spec()))
          .key("lmdb_weights", &P::lmdb_weights, record_reader(lmdb_proxy_weights_spec()))
          .key("primary_sector_weights", &P::primary_sector_weights,
               record_reader(primary_sector_proxy_weights_spec()));
  return spec;
}

// An override has no optional part; component, metric and both years must be given in each entry.
const RecordSpec<ComponentAvailabilityOverride>& availability_override_spec() {
  using O = ComponentAvailabilityOverride;
  static const auto spec = RecordSpec<O>("ComponentAvailabilityOverride")
                               .required("component", &O::component, StringReader{})
                               .required("metric", &O::metric, StringReader{})
                               .required("start_year", &O::start_year, i32_reader())
                               .required("end_year", &O::end_year, i32_reader());
  return spec;
}

// Building this spec first calls the nested spec functions, which builds theirs on demand. The
// calls run one way, from outer to inner, and a nested spec must not call back here, because
// re-entering a static local's initialisation is undefined. The optional components stay empty
// when their key is absent, which the visitor and both writers test for.
const RecordSpec<ComponentsConfig>& components_spec() {
  using C = ComponentsConfig;
  static const auto spec =
      RecordSpec<C>("ComponentsConfig")
          .key("prescriptions", &C::prescriptions, optional_of(record_reader(prescriptions_spec())))
          .key("lpr", &C::lpr, optional_of(record_reader(lpr_component_spec())))
          .key("hospital_drugs", &C::hospital_drugs, optional_of(record_reader(hospital_drugs_spec())))
          .key("primary_sector", &C::primary_sector, optional_of(record_reader(primary_sector_spec())))
          .key("proxy", &C::proxy, optional_of(record_reader(proxy_spec())))
          .key("follow_up_filter", &C::follow_up_filter, BoolReader{})
          .key("availability_overrides", &C::availability_overrides,
               list_of(record_reader(availability_override_spec())));
  return spec;
}

namespace {

// Copies the levels into the 64-bit element type used for write_uints(), because a vector of one
// element type does not convert to another. The braces receive two iterators and so select the
// range constructor: {3, 5} becomes two 64-bit values, 3 and 5, and an empty list stays empty.
std::vector<std::uint64_t> widen(const std::vector<std::uint8_t>& values) {
  return {values.begin(), values.end()};
}

// Fills a table that the caller has already opened, unlike write_proxy_toml(), which opens its
// own.
void write_lpr_toml(TomlDocWriter& doc, TomlDocWriter::TableId s, const LprComponentConfig& l) {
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

// Writes the two flags before opening the weight tables. In TOML a plain key belongs to the
// nearest header above it, so a flag printed after [components.proxy.lpr_weights] would be read as
// a weight.
void write_proxy_toml(TomlDocWriter& doc, TomlDocWriter::TableId t, const ProxyConfig& p) {
  auto s = doc.open_table(t, "proxy");
  doc.write_bool(s, "enabled", p.enabled);
  doc.write_bool(s, "include_raw_metrics", p.include_raw_metrics);
  auto l = doc.open_table(s, "lpr_weights");
  const auto& w = p.lpr_weights;
  doc.write_double(l, "inpatient", w.inpatient);
  doc.write_double(l, "emergency", w.emergency);
  doc.write_double(l, "outpatient", w.outpatient);
  doc.write_double(l, "acute_outpatient", w.acute_outpatient);
  doc.write_double(l, "elective_outpatient", w.elective_outpatient);
  doc.write_double(l, "unknown", w.unknown);
  doc.write_double(l, "bed_day", w.bed_day);
  doc.write_double(l, "contact", w.contact);
  // Opened under s, the proxy table, and not under l. The three weight tables are siblings, and
  // nesting one in another would not match proxy_spec().
  auto m = doc.open_table(s, "lmdb_weights");
  doc.write_double(m, "dispenses", p.lmdb_weights.dispenses);
  doc.write_double(m, "atc_distinct", p.lmdb_weights.atc_distinct);
  doc.write_double(m, "volume", p.lmdb_weights.volume);
  auto q = doc.open_table(s, "primary_sector_weights");
  doc.write_double(q, "contacts", p.primary_sector_weights.contacts);
  doc.write_double(q, "services", p.primary_sector_weights.services);
}

}  // namespace

void serialize_components_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ComponentsConfig& components) {
  auto t = doc.open_table(root, "components");
  // Written ahead of the component tables although components_spec() lists it after them, so that
  // it stands directly under [components].
  doc.write_bool(t, "follow_up_filter", components.follow_up_filter);
  // An empty list would leave no trace in the loop at the end, so it is spelled out as []. The
  // test also keeps the two forms apart, since TOML does not allow a key to be both a plain array
  // and an array of tables.
  if (components.availability_overrides.empty()) doc.write_value(t, "availability_overrides", "[]");
  if (const auto& r = components.prescriptions) {
    auto s = doc.open_table(t, "prescriptions");
    doc.write_string(s, "source_path", r->source_path);
    doc.write_string(s, "source_format", source_format_word(r->source_format));
    doc.write_uints(s, "atc_levels", widen(r->atc_levels));
    doc.write_bool(s, "emit_cost_placeholder", r->emit_cost_placeholder);
  }
  if (components.lpr) write_lpr_toml(doc, doc.open_table(t, "lpr"), *components.lpr);
  if (const auto& h = components.hospital_drugs) {
    auto s = doc.open_table(t, "hospital_drugs");
    doc.write_string(s, "source_path", h->source_path);
    doc.write_string(s, "source_format", source_format_word(h->source_format));
    doc.write_string_if(s, "lookup_path", h->lookup_path);
    // The enum has to be turned into its word first, so the optional is tested here before it is
    // dereferenced.
    if (h->lookup_format) doc.write_string(s, "lookup_format", source_format_word(*h->lookup_format));
  }
  if (const auto& p = components.primary_sector) {
    auto s = doc.open_table(t, "primary_sector");
    doc.write_string(s, "sssy_path", p->sssy_path);
    doc.write_string_if(s, "sysi_path", p->sysi_path);
    doc.write_string_if(s, "ssko_path", p->ssko_path);
    doc.write_bool(s, "ssko_qc_only", p->ssko_qc_only);
    doc.write_string(s, "source_format", source_format_word(p->source_format));
  }
  if (components.proxy) write_proxy_toml(doc, t, *components.proxy);
  // Each override becomes one [[components.availability_overrides]] entry, in list order. For an
  // empty list the loop does nothing, and the [] written earlier stands alone.
  for (const auto& o : components.availability_overrides) {
    auto e = doc.open_array_table(t, "availability_overrides");
    doc.write_string(e, "component", o.component);
    doc.write_string(e, "metric", o.metric);
    doc.write_int(e, "start_year", o.start_year);
    doc.write_int(e, "end_year", o.end_year);
  }
}

namespace {

// Writes one complete object as the value of a key that the caller has already written. Every
// member is passed on without a test, including the optional ones, where the TOML writer checks
// some of them itself.
void write_lpr_json(JsonWriter& json, const LprComponentConfig& l) {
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
}

void write_proxy_json(JsonWriter& json, const ProxyConfig& p) {
  json.begin_object();
  json.member("enabled", p.enabled);
  json.member("include_raw_metrics", p.include_raw_metrics);
  // A key must be followed by exactly one value, here the object opened next. It has to be closed
  // before the next key, or lmdb_weights would land inside lpr_weights.
  json.key("lpr_weights");
  json.begin_object();
  const auto& w = p.lpr_weights;
  json.member("inpatient", w.inpatient);
  json.member("emergency", w.emergency);
  json.member("outpatient", w.outpatient);
  json.member("acute_outpatient", w.acute_outpatient);
  json.member("elective_outpatient", w.elective_outpatient);
  json.member("unknown", w.unknown);
  json.member("bed_day", w.bed_day);
  json.member("contact", w.contact);
  json.end_object();
  json.key("lmdb_weights");
  json.begin_object();
  json.member("dispenses", p.lmdb_weights.dispenses);
  json.member("atc_distinct", p.lmdb_weights.atc_distinct);
  json.member("volume", p.lmdb_weights.volume);
  json.end_object();
  json.key("primary_sector_weights");
  json.begin_object();
  json.member("contacts", p.primary_sector_weights.contacts);
  json.member("services", p.primary_sector_weights.services);
  json.end_object();
  json.end_object();
}

template <class T, class Fn>
void optional_object(JsonWriter& json, std::string_view name, const std::optional<T>& value, Fn write) {
  json.key(name);
  if (value) {
    write(*value);
  } else {
    json.null();
  }
}

}  // namespace

// The keys come out in the order of components_spec(), with follow_up_filter after the proxy. It
// can stay there because JSON objects are closed explicitly, so a scalar after a nested object
// still belongs to the outer one.
void write_components_json(JsonWriter& json, const ComponentsConfig& components) {
  json.begin_object();
  // The lambda captures the writer by reference, which is sound because optional_object() calls it
  // before returning and does not keep it.
  optional_object(json, "prescriptions", components.prescriptions, [&](const PrescriptionComponentConfig& r) {
    json.begin_object();
    json.member("source_path", r.source_path);
    json.member("source_format", source_format_word(r.source_format));
    json.member("atc_levels", r.atc_levels);
    json.member("emit_cost_placeholder", r.emit_cost_placeholder);
    json.end_object();
  });
  optional_object(json, "lpr", components.lpr, [&](const LprComponentConfig& l) { write_lpr_json(json, l); });
  optional_object(json, "hospital_drugs", components.hospital_drugs, [&](const HospitalDrugsComponentConfig& h) {
    json.begin_object();
    json.member("source_path", h.source_path);
    json.member("source_format", source_format_word(h.source_format));
    json.member("lookup_path", h.lookup_path);
    // Written by hand because the enum must become a word first. A missing format gives null, so
    // the key is there either way.
    json.key("lookup_format");
    if (h.lookup_format) {
      json.string(source_format_word(*h.lookup_format));
    } else {
      json.null();
    }
    json.end_object();
  });
  optional_object(json, "primary_sector", components.primary_sector, [&](const PrimarySectorComponentConfig& p) {
    json.begin_object();
    json.member("sssy_path", p.sssy_path);
    json.member("sysi_path", p.sysi_path);
    json.member("ssko_path", p.ssko_path);
    json.member("ssko_qc_only", p.ssko_qc_only);
    json.member("source_format", source_format_word(p.source_format));
    json.end_object();
  });
  optional_object(json, "proxy", components.proxy, [&](const ProxyConfig& p) { write_proxy_json(json, p); });
  json.member("follow_up_filter", components.follow_up_filter);
  json.key("availability_overrides");
  // Opened and closed outside the loop, so an empty list gives [] without the special case that
  // the TOML writer needs.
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
