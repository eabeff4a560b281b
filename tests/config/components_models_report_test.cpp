// The [outcomes], [components], [models] and [report] sections: reading,
// defaults, array forms and the written-back document.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/pipeline_config.h"

namespace korvane::config {
namespace {

// Returns the error text, or a marker when the document loads. A document that is wrongly accepted
// then fails the comparison with a readable value instead of reading an error that is not there.
std::string parse_error(const std::string& text) {
  auto r = PipelineConfig::from_toml_str(text);
  if (r) return "<loaded>";
  return r.error().message();
}

// A failed load is recorded as a test failure, and a default config is returned so that the caller
// can go on. Later checks in the same test may then fail too, so the first failure is the one to
// look at.
PipelineConfig parse_ok(const std::string& text) {
  auto r = PipelineConfig::from_toml_str(text);
  // EXPECT is needed here, since the ASSERT macros return without a value and cannot be used in a
  // function that returns one. The document is printed with the message, as most texts are built
  // from pieces.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << "\n" << text;
  return r ? *r : PipelineConfig{};
}

// The reader's own text: the last line of the message, after the position block.
std::string reason(const std::string& message) {
  // Searching from the end makes this independent of how many lines the position block has. It
  // relies on the reason itself being one line; a message without a line break is returned whole.
  auto nl = message.rfind('\n');
  return nl == std::string::npos ? message : message.substr(nl + 1);
}

// A config that cannot be written counts as a failure and gives an empty string, in which
// table_text then finds no table.
std::string toml_of(const PipelineConfig& c) {
  auto r = c.serialize_toml();
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// One table of a written document: its header line up to the empty line after it.
std::string table_text(const std::string& doc, const std::string& header) {
  // The line breaks on both sides make the header match a whole line, so "[models]" does not match
  // "[models.regularization]" or text within a value. A header on the very first line of the
  // document is not found, as no line break comes before it.
  auto start = doc.find("\n" + header + "\n");
  if (start == std::string::npos) return "<absent>";
  // Steps over the leading line break so that the returned text starts at the bracket.
  ++start;
  // The search starts at the header itself, so a table without keys ends right after its header
  // line.
  auto end = doc.find("\n\n", start);
  // The added one keeps the line break of the last key but not the empty line. In "\n[a]\nx =
  // 1\n\n[b]" start is 1 and end is 10, so ten characters are taken: "[a]\nx = 1\n". The last
  // table has no empty line after it and runs to the end of the document.
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

// These are the four keys an LPR table cannot do without. They take up exactly four lines, which
// the position test below depends on for its line number.
const char* kLprPaths =
    "lpr2_admissions_path = \"adm\"\nlpr2_visits_path = \"bes\"\nlpr3_kontakter_path = \"kontakter\"\n"
    "lpr3_kontakt_path = \"kontakt\"\n";

std::string lpr_table(const std::string& extra) { return std::string("[components.lpr]\n") + kLprPaths + extra; }

// The eighteen keys in declaration order, as an unknown-key error lists them. The array form takes
// its elements in the same order, so a new or moved key changes both this text and the array
// cases.
const char* kLprKeys =
    "one of `lpr2_admissions_path`, `lpr2_visits_path`, `lpr2_diagnoses_path`, `lpr3_kontakter_path`, "
    "`lpr3_kontakt_path`, `lpr3_diagnoser_path`, `lpr3_diagnose_path`, `kvr_inpatient_contact_types`, "
    "`kvr_allow_outpatient`, `kvr_primary_source`, `acute_codes`, `elective_codes`, `elective_threshold`, "
    "`acute_threshold`, `department_field`, `patient_type_method`, `stitch_window_hours`, `stitch_partitions`";

// The two keys a typst table requires. Text appended to it belongs to the same table until it
// opens a header of its own.
const char* kTypstHead = "[report.typst]\nenabled = true\ntemplate_path = \"t.typ\"\n";

// One document that must be refused, with the reason it must be refused for.
struct ErrorCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // Compared with the last line of the message only; the position block above it is left out.
  std::string reason;
};

// The fixture holds no state. It only carries the parameter, so the cases cannot affect each
// other.
class SectionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SectionErrors, ReportTheReaderText) {
  const std::string msg = parse_error(GetParam().text);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // without scanning the message.
  EXPECT_EQ(msg.rfind("failed to parse pipeline config: ", 0), 0u) << msg;
  // The reason must match in full, including quotes and the order of the listed keys. The whole
  // message is printed on a mismatch, since the position shows which value was refused.
  EXPECT_EQ(reason(msg), GetParam().reason) << msg;
}

// Some documents hold two faults and fix which one is reported. An unknown models key gives way to
// a bad cv_folds after it, and a bad enable_mtp is reported ahead of an earlier bad
// auto_interactions. For arrays that are too short, the length given is the number of elements
// before the first one that cannot be left out: an lpr array of two reports 3, because its third
// element may be absent and its fourth may not.
const ErrorCase kErrorCases[] = {
    // [outcomes] and [outcomes.winsorize]
    {"outcomes_string", "outcomes = \"x\"\n", "invalid type: string \"x\", expected struct OutcomesConfig"},
    {"outcomes_unknown", "[outcomes]\nlabel = 1\n", "unknown field `label`, expected `components` or `winsorize`"},
    {"outcomes_components_string", "[outcomes]\ncomponents = \"a\"\n",
     "invalid type: string \"a\", expected a sequence"},
    {"outcomes_components_number", "[outcomes]\ncomponents = [\"a\", 1]\n",
     "invalid type: integer `1`, expected a string"},
    {"winsorize_unknown", "[outcomes.winsorize]\nq = 1\n", "unknown field `q`, expected `enabled` or `p`"},
    {"winsorize_case", "[outcomes.winsorize]\nP = 1\n", "unknown field `P`, expected `enabled` or `p`"},
    {"winsorize_no_p", "[outcomes.winsorize]\nenabled = true\n", "missing field `p`"},
    {"winsorize_no_enabled", "[outcomes.winsorize]\np = 0.5\n", "missing field `enabled`"},
    {"winsorize_empty", "[outcomes.winsorize]\n", "missing field `enabled`"},
    {"winsorize_enabled_int", "[outcomes.winsorize]\nenabled = 1\np = 0.5\n",
     "invalid type: integer `1`, expected a boolean"},
    {"winsorize_p_string", "[outcomes.winsorize]\nenabled = true\np = \"x\"\n",
     "invalid type: string \"x\", expected f64"},
    {"winsorize_short_array", "[outcomes]\nwinsorize = [true]\n",
     "invalid length 1, expected struct WinsorizeConfig with 2 elements"},
    {"winsorize_number", "[outcomes]\nwinsorize = 5\n", "invalid type: integer `5`, expected struct WinsorizeConfig"},
    {"winsorize_datetime", "[outcomes]\nwinsorize = 1979-05-27\n",
     "unknown field `$__toml_private_datetime`, expected `enabled` or `p`"},

    // [models]
    {"models_array", "models = []\n", "invalid type: sequence, expected struct ModelsConfig"},
    {"models_array_of_values", "models = [\"fast\"]\n", "invalid type: sequence, expected struct ModelsConfig"},
    {"models_number", "models = 5\n", "invalid type: integer `5`, expected struct ModelsConfig"},
    {"models_datetime", "models = 1979-05-27\n", "unknown field `$__toml_private_datetime`"},
    {"models_profile_case", "[models]\nruntime_profile = \"Fast\"\n",
     "unknown variant `Fast`, expected `standard` or `fast`"},
    {"models_policy", "[models]\nconvergence_policy = \"loose\"\n",
     "unknown variant `loose`, expected `relaxed` or `strict`"},
    {"models_unknown_has_no_list", "[models]\nseed = 1\n", "unknown field `seed`"},
    {"models_unknown_after_own_key_error", "[models]\nseed = 1\ncv_folds = -1\n",
     "invalid value: integer `-1`, expected usize"},
    {"models_unknown_after_group_error", "[models]\naaa = 1\nauto_interactions = \"yes\"\n",
     "invalid type: string \"yes\", expected a boolean"},
    {"models_group_after_own_key", "[models]\nauto_interactions = \"yes\"\nenable_mtp = 1\n",
     "invalid type: integer `1`, expected a boolean"},
    {"models_group_size_negative", "[models]\ninteraction_min_group_size = -5\n",
     "invalid value: integer `-5`, expected usize"},
    {"models_threshold_string", "[models]\ninteraction_error_threshold = \"x\"\n",
     "invalid type: string \"x\", expected f64"},
    {"models_metric_number", "[models]\ninteraction_error_metric = 1\n",
     "invalid type: integer `1`, expected a string"},
    {"models_exposure_flag", "[models]\ninclude_exposed_age_interaction = 0\n",
     "invalid type: integer `0`, expected a boolean"},
    {"models_powers_string", "[models]\ntweedie_powers = [\"a\"]\n", "invalid type: string \"a\", expected f64"},
    {"models_candidates_string", "[models]\ncandidates = \"two_part\"\n",
     "invalid type: string \"two_part\", expected a sequence"},
    {"models_cluster_number", "[models]\ncluster = 1\n", "invalid type: integer `1`, expected a string"},
    {"models_folds_float", "[models]\ncv_folds = 5.0\n", "invalid type: floating point `5.0`, expected usize"},
    {"regularization_missing", "[models.regularization]\ntype = \"x\"\nlambda = 1\n", "missing field `alpha`"},
    {"regularization_unknown",
     "[models.regularization]\ntype = \"x\"\nlambda = 1\nalpha = 1\nexclude_intercept = true\nl1_ratio = 1\n",
     "unknown field `l1_ratio`, expected one of `type`, `lambda`, `alpha`, `exclude_intercept`"},
    {"regularization_short_array", "[models]\nregularization = [\"x\", 0.5]\n",
     "invalid length 2, expected struct RegularizationConfig with 4 elements"},
    {"regularization_number", "[models]\nregularization = 1\n",
     "invalid type: integer `1`, expected struct RegularizationConfig"},
    {"per_component_unknown", "[models.per_component]\nfoo = 1\n",
     "unknown field `foo`, expected `enabled` or `max_components`"},
    {"per_component_string", "[models]\nper_component = \"x\"\n",
     "invalid type: string \"x\", expected struct PerComponentConfig"},

    // [components]
    {"components_number", "components = 1\n", "invalid type: integer `1`, expected struct ComponentsConfig"},
    {"components_unknown", "[components]\nprescription = 1\n",
     "unknown field `prescription`, expected one of `prescriptions`, `lpr`, `hospital_drugs`, `primary_sector`, "
     "`proxy`, `follow_up_filter`, `availability_overrides`"},
    {"follow_up_filter_string", "[components]\nfollow_up_filter = \"yes\"\n",
     "invalid type: string \"yes\", expected a boolean"},
    {"prescriptions_no_path", "[components.prescriptions]\nsource_format = \"csv\"\n", "missing field `source_path`"},
    {"prescriptions_format_case", "[components.prescriptions]\nsource_path = \"p\"\nsource_format = \"CSV\"\n",
     "unknown variant `CSV`, expected one of `sas7bdat`, `csv`, `parquet`"},
    {"prescriptions_format_number", "[components.prescriptions]\nsource_path = \"p\"\nsource_format = 1\n",
     "wanted string or table"},
    {"atc_level_256", "[components.prescriptions]\nsource_path = \"p\"\natc_levels = [3, 256]\n",
     "invalid value: integer `256`, expected u8"},
    {"atc_level_negative", "[components.prescriptions]\nsource_path = \"p\"\natc_levels = [-1]\n",
     "invalid value: integer `-1`, expected u8"},
    {"prescriptions_empty_array", "[components]\nprescriptions = []\n",
     "invalid length 0, expected struct PrescriptionComponentConfig with 4 elements"},
    {"prescriptions_unknown", "[components.prescriptions]\nsource_path = \"p\"\npath = 1\n",
     "unknown field `path`, expected one of `source_path`, `source_format`, `atc_levels`, `emit_cost_placeholder`"},
    {"hospital_drugs_number", "[components]\nhospital_drugs = 5\n",
     "invalid type: integer `5`, expected struct HospitalDrugsComponentConfig"},
    {"hospital_drugs_no_path", "[components.hospital_drugs]\nlookup_path = \"l\"\n", "missing field `source_path`"},
    {"hospital_drugs_lookup_format", "[components.hospital_drugs]\nsource_path = \"a\"\nlookup_format = \"xls\"\n",
     "unknown variant `xls`, expected one of `sas7bdat`, `csv`, `parquet`"},
    {"hospital_drugs_empty_array", "[components]\nhospital_drugs = []\n",
     "invalid length 0, expected struct HospitalDrugsComponentConfig with 4 elements"},
    {"primary_sector_no_path", "[components.primary_sector]\nssko_qc_only = false\n", "missing field `sssy_path`"},
    {"primary_sector_empty_array", "[components]\nprimary_sector = []\n",
     "invalid length 0, expected struct PrimarySectorComponentConfig with 5 elements"},
    {"primary_sector_qc_string", "[components.primary_sector]\nsssy_path = \"s\"\nssko_qc_only = \"no\"\n",
     "invalid type: string \"no\", expected a boolean"},
    {"overrides_inline_table", "[components]\navailability_overrides = {component = \"a\"}\n",
     "invalid type: map, expected a sequence"},
    {"override_no_end_year",
     "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"m\"\nstart_year = 2000\nend_year = 2001\n"
     "[[components.availability_overrides]]\ncomponent = \"b\"\nmetric = \"m\"\nstart_year = 2000\n",
     "missing field `end_year`"},
    {"override_year_range",
     "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"m\"\nstart_year = 2147483648\n"
     "end_year = 1\n",
     "invalid value: integer `2147483648`, expected i32"},
    {"override_year_float",
     "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"m\"\nstart_year = 1.5\nend_year = 1\n",
     "invalid type: floating point `1.5`, expected i32"},
    {"override_short_array", "[components]\navailability_overrides = [[\"a\", \"m\", 1]]\n",
     "invalid length 3, expected struct ComponentAvailabilityOverride with 4 elements"},
    {"override_unknown",
     "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"m\"\nstart_year = 1\nend_year = 2\n"
     "year = 3\n",
     "unknown field `year`, expected one of `component`, `metric`, `start_year`, `end_year`"},

    // [components.lpr]
    {"lpr_no_kontakt", "[components.lpr]\nlpr2_admissions_path = \"a\"\nlpr2_visits_path = \"b\"\n"
                       "lpr3_kontakter_path = \"c\"\n",
     "missing field `lpr3_kontakt_path`"},
    {"lpr_missing_two_in_field_order", "[components.lpr]\nlpr2_admissions_path = \"a\"\nlpr3_kontakt_path = \"d\"\n",
     "missing field `lpr2_visits_path`"},
    {"lpr_missing_first", "[components.lpr]\nlpr2_visits_path = \"b\"\nlpr3_kontakter_path = \"c\"\n",
     "missing field `lpr2_admissions_path`"},
    {"lpr_key_case", lpr_table("Acute_codes = []\n"), std::string("unknown field `Acute_codes`, expected ") + kLprKeys},
    {"lpr_window_float", lpr_table("stitch_window_hours = 4.5\n"),
     "invalid type: floating point `4.5`, expected i64"},
    {"lpr_window_beyond_i64", lpr_table("stitch_window_hours = 9223372036854775808\n"),
     "invalid value: integer `9223372036854775808`, expected i64"},
    {"lpr_window_millis_overflow", lpr_table("stitch_window_hours = 2562047788016\n"),
     "invalid value: integer `2562047788016`, expected stitch_window_hours of at most 2562047788015 hours either "
     "side of zero (milliseconds in i64)"},
    {"lpr_window_millis_overflow_negative", lpr_table("stitch_window_hours = -2562047788016\n"),
     "invalid value: integer `-2562047788016`, expected stitch_window_hours of at most 2562047788015 hours either "
     "side of zero (milliseconds in i64)"},
    {"lpr_partitions_negative", lpr_table("stitch_partitions = -1\n"), "invalid value: integer `-1`, expected usize"},
    {"lpr_codes_string", lpr_table("acute_codes = \"A\"\n"), "invalid type: string \"A\", expected a sequence"},
    {"lpr_codes_number_element", lpr_table("acute_codes = [\"A\", 1]\n"),
     "invalid type: integer `1`, expected a string"},
    {"lpr_outpatient_string", lpr_table("kvr_allow_outpatient = \"yes\"\n"),
     "invalid type: string \"yes\", expected a boolean"},
    {"lpr_threshold_string", lpr_table("elective_threshold = \"x\"\n"), "invalid type: string \"x\", expected f64"},
    {"lpr_path_number", "[components.lpr]\nlpr2_admissions_path = 1\n",
     "invalid type: integer `1`, expected a string"},
    {"lpr_string", "[components]\nlpr = \"x\"\n", "invalid type: string \"x\", expected struct LprComponentConfig"},
    {"lpr_datetime", "[components]\nlpr = 1979-05-27\n",
     std::string("unknown field `$__toml_private_datetime`, expected ") + kLprKeys},
    {"lpr_array_two", "[components]\nlpr = [\"a\", \"b\"]\n",
     "invalid length 3, expected struct LprComponentConfig with 18 elements"},
    {"lpr_array_four", "[components]\nlpr = [\"a\", \"b\", \"c\", \"d\"]\n",
     "invalid length 4, expected struct LprComponentConfig with 18 elements"},
    {"lpr_array_empty", "[components]\nlpr = []\n",
     "invalid length 0, expected struct LprComponentConfig with 18 elements"},

    // [components.proxy]
    {"proxy_number", "[components]\nproxy = 1\n", "invalid type: integer `1`, expected struct ProxyConfig"},
    {"proxy_unknown", "[components.proxy]\nfoo = 1\n",
     "unknown field `foo`, expected one of `enabled`, `include_raw_metrics`, `lpr_weights`, `lmdb_weights`, "
     "`primary_sector_weights`"},
    {"proxy_enabled_string", "[components.proxy]\nenabled = \"yes\"\n",
     "invalid type: string \"yes\", expected a boolean"},
    {"lmdb_weights_partial", "[components.proxy.lmdb_weights]\ndispenses = 1\n", "missing field `atc_distinct`"},
    {"lpr_weights_without_contact",
     "[components.proxy.lpr_weights]\ninpatient = 3\nemergency = 1.5\noutpatient = 1\nacute_outpatient = 1\n"
     "elective_outpatient = 1\nunknown = 1\nbed_day = 0.5\n",
     "missing field `contact`"},
    {"lpr_weights_unknown", "[components.proxy.lpr_weights]\nicu = 4\n",
     "unknown field `icu`, expected one of `inpatient`, `emergency`, `outpatient`, `acute_outpatient`, "
     "`elective_outpatient`, `unknown`, `bed_day`, `contact`"},
    {"primary_weights_unknown", "[components.proxy.primary_sector_weights]\ncontact = 1\n",
     "unknown field `contact`, expected `contacts` or `services`"},
    {"weight_string", "[components.proxy.primary_sector_weights]\ncontacts = \"x\"\nservices = 1\n",
     "invalid type: string \"x\", expected f64"},
    {"primary_weights_short_array", "[components.proxy]\nprimary_sector_weights = [1.0]\n",
     "invalid length 1, expected struct PrimarySectorProxyWeights with 2 elements"},
    {"lmdb_weights_short_array", "[components.proxy]\nlmdb_weights = [1, 2]\n",
     "invalid length 2, expected struct LmdbProxyWeights with 3 elements"},
    {"lpr_weights_short_array", "[components.proxy]\nlpr_weights = []\n",
     "invalid length 0, expected struct LprProxyWeights with 8 elements"},
    {"lpr_weights_number", "[components.proxy]\nlpr_weights = 5\n",
     "invalid type: integer `5`, expected struct LprProxyWeights"},
    {"lmdb_weights_bool", "[components.proxy]\nlmdb_weights = true\n",
     "invalid type: boolean `true`, expected struct LmdbProxyWeights"},

    // [report]
    {"report_string", "report = \"x\"\n", "invalid type: string \"x\", expected struct ReportConfig"},
    {"report_unknown", "[report]\nextra = 1\n",
     "unknown field `extra`, expected one of `output_dir`, `formats`, `include_tables`, "
     "`include_recommendations`, `typst`, `descriptive_bootstrap`, `dst_export`"},
    {"report_format_case", "[report]\nformats = [\"CSV\"]\n", "unknown variant `CSV`, expected `csv` or `md`"},
    {"report_format_pdf", "[report]\nformats = [\"csv\", \"pdf\"]\n",
     "unknown variant `pdf`, expected `csv` or `md`"},
    {"report_formats_string", "[report]\nformats = \"csv\"\n", "invalid type: string \"csv\", expected a sequence"},
    {"report_flag_string", "[report]\ninclude_tables = \"x\"\n", "invalid type: string \"x\", expected a boolean"},
    {"report_dir_number", "[report]\noutput_dir = 1\n", "invalid type: integer `1`, expected a string"},
    {"typst_no_template", "[report.typst]\nenabled = true\n", "missing field `template_path`"},
    {"typst_no_enabled", "[report.typst]\noutput_path = \"x\"\n", "missing field `enabled`"},
    {"typst_number", "[report]\ntypst = 1\n", "invalid type: integer `1`, expected struct TypstConfig"},
    {"typst_short_array", "[report]\ntypst = [true, \"t\"]\n",
     "invalid length 2, expected struct TypstConfig with 8 elements"},
    {"typst_one_element", "[report]\ntypst = [true]\n",
     "invalid length 1, expected struct TypstConfig with 8 elements"},
    {"typst_year_range", std::string(kTypstHead) + "snapshot_year = 2147483648\n",
     "invalid value: integer `2147483648`, expected i32"},
    {"typst_fonts_string", std::string(kTypstHead) + "font_paths = \"f\"\n",
     "invalid type: string \"f\", expected a sequence"},
    {"typst_unknown", std::string(kTypstHead) + "template = 1\n",
     "unknown field `template`, expected one of `enabled`, `template_path`, `output_path`, `cohort`, "
     "`snapshot_year`, `root_dir`, `font_paths`, `inputs`"},
    {"typst_inputs_unknown", std::string(kTypstHead) + "[report.typst.inputs]\nfoo = \"x\"\n",
     "unknown field `foo`, expected one of `annual`, `components`, `agebands`, `gaps`, `annual_sex`, "
     "`component_gaps`, `love_plot`"},
    {"typst_inputs_short_array", std::string(kTypstHead) + "inputs = [\"a\"]\n",
     "invalid length 1, expected struct TypstInputConfig with 7 elements"},
    {"typst_inputs_number", std::string(kTypstHead) + "inputs = 1\n",
     "invalid type: integer `1`, expected struct TypstInputConfig"},
    {"bootstrap_no_iterations", "[report.descriptive_bootstrap]\nseed = 1\n", "missing field `iterations`"},
    {"bootstrap_iterations_float", "[report.descriptive_bootstrap]\niterations = 1.5\n",
     "invalid type: floating point `1.5`, expected u64"},
    {"bootstrap_seed_negative", "[report.descriptive_bootstrap]\niterations = 1\nseed = -1\n",
     "invalid value: integer `-1`, expected u64"},
    {"bootstrap_short_array", "[report]\ndescriptive_bootstrap = [5]\n",
     "invalid length 1, expected struct DescriptiveBootstrapConfig with 2 elements"},
    {"bootstrap_unknown", "[report.descriptive_bootstrap]\niterations = 1\nrounds = 2\n",
     "unknown field `rounds`, expected `iterations` or `seed`"},
    {"bootstrap_string", "[report]\ndescriptive_bootstrap = \"x\"\n",
     "invalid type: string \"x\", expected struct DescriptiveBootstrapConfig"},
    {"dst_min_cell_negative", "[report.dst_export]\nmin_cell_count = -1\n",
     "invalid value: integer `-1`, expected u64"},
    {"dst_parse_mb_string", "[report.dst_export]\nmax_parse_mb = \"10\"\n",
     "invalid type: string \"10\", expected f64"},
    {"dst_number", "[report]\ndst_export = 1\n", "invalid type: integer `1`, expected struct DstExportConfig"},
};

// The name function replaces the running index with the case name, so a failure or a test filter
// names the case directly and adding a case does not rename the others.
INSTANTIATE_TEST_SUITE_P(Cases, SectionErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain test may share the fixture's name here, because the parameterized tests are registered
// under the "Cases/" prefix and so form a separate suite.
TEST(SectionErrors, PositionPointsAtTheValueInsideTheSubTable) {
  const std::string msg = parse_error(lpr_table("stitch_partitions = -1\n"));
  // Compares the complete message, which the table of cases does not do. The two carets cover the
  // two characters of -1, so this also fixes the width of the marked range.
  EXPECT_EQ(msg,
            "failed to parse pipeline config: TOML parse error at line 6, column 21\n"
            "  |\n"
            "6 | stitch_partitions = -1\n"
            "  |                     ^^\n"
            "invalid value: integer `-1`, expected usize");
  // The largest window whose milliseconds fit is accepted, at both ends.
  for (const char* hours : {"2562047788015", "-2562047788015"}) {
    // An hour has 3600000 milliseconds, and the i64 maximum divided by that is a little over
    // 2562047788015. One hour more overflows, and the error cases refuse exactly that value on
    // both sides of zero.
    PipelineConfig c = parse_ok(lpr_table(std::string("stitch_window_hours = ") + hours + "\n"));
    // Stops the test before the optional values are read below; reading an empty one would be
    // undefined.
    ASSERT_TRUE(c.components.lpr && c.components.lpr->stitch_window_hours);
    // Comparing as text lets the loop value serve both as input and as expectation.
    EXPECT_EQ(std::to_string(*c.components.lpr->stitch_window_hours), hours);
  }
}

// ---------------------------------------------------------------------------
// Defaults: a wholly absent table against a present table with keys missing.

TEST(SectionDefaults, AbsentSectionsTakeTheirSectionDefaults) {
  // An empty document is valid: no section is required, so each one has to come from its own
  // defaults.
  const PipelineConfig c = parse_ok("");
  EXPECT_EQ(c.outcomes.components,
            (std::vector<std::string>{"Healthcare", "Pharmaceuticals", "Rehabilitation", "MunicipalServices",
                                      "SocialBenefits", "ProductivityLoss"}));
  // These values apply only when the whole table is absent. Once the table is present both keys
  // are required, as the winsorize error cases show.
  EXPECT_EQ(c.outcomes.winsorize, (WinsorizeConfig{false, 0.99}));

  const ModelsConfig& m = c.models;
  // This equality alone would still hold if the default function changed, so the values are also
  // spelled out one by one below.
  EXPECT_EQ(m, ModelsConfig::section_default());
  EXPECT_EQ(m.runtime_profile, RuntimeProfile::Standard);
  EXPECT_EQ(m.convergence_policy, ConvergencePolicy::Relaxed);
  EXPECT_EQ(m.candidates, (std::vector<std::string>{"two_part", "tweedie", "lognormal"}));
  // Exact comparison of doubles is fine here, because no arithmetic has been done on the values.
  EXPECT_EQ(m.tweedie_powers, (std::vector<double>{1.2, 1.5, 1.8}));
  EXPECT_EQ(m.regularization, (RegularizationConfig{"elastic_net", 0.1, 0.5, true}));
  EXPECT_EQ(m.cluster, "family_id");
  // This key and the next four have a second default: they come out empty or zero when the models
  // table is present but does not name them.
  EXPECT_EQ(m.model_selection_source, "cv");
  EXPECT_EQ(m.model_selection_metric, "rmse");
  EXPECT_EQ(m.interaction_error_threshold, 0.1);
  EXPECT_EQ(m.interaction_error_metric, "mean_rel_error");
  // With the models table absent this is 200. With the table present and the key left out it is 0,
  // while calibration_min_group_size on the next line stays at 200 in both cases.
  EXPECT_EQ(m.interaction_min_group_size, 200u);
  EXPECT_EQ(m.calibration_min_group_size, 200u);
  EXPECT_EQ(m.calibration_age_bands, (std::vector<std::string>{"0-4", "5-9", "10-14", "15-19", "20-24"}));
  EXPECT_EQ(m.calibration_groups, (std::vector<std::string>{"overall", "age_band", "age_band_sex", "severity",
                                                            "diagnosis", "exposure", "sex"}));
  // The limit of 10 belongs to the absent table. A present table that only sets enabled gets 0
  // instead.
  EXPECT_EQ(m.per_component, (PerComponentConfig{false, 10}));

  const ReportConfig& r = c.report;
  EXPECT_EQ(r.output_dir, "outputs");
  EXPECT_EQ(r.formats, (std::vector<ReportFormat>{ReportFormat::Csv, ReportFormat::Md}));
  EXPECT_TRUE(r.include_tables && r.include_recommendations);
  // Optional tables stay unset rather than being filled with defaults, which is also what keeps
  // them out of the written document.
  EXPECT_FALSE(r.typst);
  EXPECT_FALSE(r.descriptive_bootstrap);
  // The values are given by position, in the order in which the writer puts out the keys, from
  // enabled to min_cell_count.
  EXPECT_EQ(r.dst_export, (DstExportConfig{true, "dst_export", true, true, 10.0, 1.0, 5}));

  // A default-constructed value and the section default must agree for this section, so later
  // cases can use either.
  EXPECT_EQ(c.components, ComponentsConfig{});
  // Joined into one check, so a failure says that one of the five is set but not which.
  EXPECT_FALSE(c.components.prescriptions || c.components.lpr || c.components.hospital_drugs ||
               c.components.primary_sector || c.components.proxy);
  EXPECT_FALSE(c.components.follow_up_filter);
}

TEST(SectionDefaults, PresentTablesWithKeysMissing) {
  // A document and the checks for it. The name is shown on a failure, since these cases run inside
  // one test and have no test names of their own.
  struct Case {
    const char* name;
    std::string text;
    // A function rather than an expected value, as the cases look at different sections. An ASSERT
    // in it leaves only that function, so the cases after it still run.
    std::function<void(const PipelineConfig&)> check;
  };
  // A default can depend on whether the table is absent or only the key, and the cases separate
  // the two. They also show that dst_export, unlike the other tables tested here, skips keys it
  // does not know, even one that holds a nested table.
  const std::vector<Case> cases = {
      {"empty models: five keys take zero values", "[models]\n",
       [](const PipelineConfig& c) {
         // Starts from the absent-table defaults and changes just the five keys that differ, so
         // any other key that changed its default would fail the comparison.
         ModelsConfig want = ModelsConfig::section_default();
         want.model_selection_source = "";
         want.model_selection_metric = "";
         want.interaction_error_threshold = 0.0;
         want.interaction_error_metric = "";
         want.interaction_min_group_size = 0;
         EXPECT_EQ(c.models, want);
         // Ties the helper to the values written out above; the next case can then build on the
         // helper alone.
         EXPECT_EQ(c.models, models_absent_keys());
       }},
      {"models with cv_folds only", "[models]\ncv_folds = 10\n",
       [](const PipelineConfig& c) {
         // One key is enough to make the table present, so cv_folds = 10 also brings the five
         // empty or zero values with it.
         ModelsConfig want = models_absent_keys();
         want.cv_folds = 10;
         EXPECT_EQ(c.models, want);
         // Keys outside those five keep their section default even though the table is present.
         EXPECT_EQ(c.models.cluster, "family_id");
         EXPECT_EQ(c.models.calibration_groups.size(), 7u);
       }},
      {"per_component with enabled only", "[models.per_component]\nenabled = true\n",
       [](const PipelineConfig& c) { EXPECT_EQ(c.models.per_component, (PerComponentConfig{true, 0})); }},
      {"group keys read", "[models]\nauto_interactions = true\ninteraction_error_threshold = 2\n"
                          "include_exposed_severity_interactions = true\ninteraction_min_group_size = 7\n"
                          "interaction_error_metric = \"mae\"\n",
       [](const PipelineConfig& c) {
         EXPECT_TRUE(c.models.auto_interactions);
         // The document has the integer 2, which a floating-point key accepts. The reverse does
         // not hold: cv_folds = 5.0 is among the error cases.
         EXPECT_EQ(c.models.interaction_error_threshold, 2.0);
         EXPECT_TRUE(c.models.include_exposed_severity_interactions);
         // Setting the severity flag must not switch on its neighbours.
         EXPECT_FALSE(c.models.include_exposed_age_interaction);
         EXPECT_EQ(c.models.interaction_min_group_size, 7u);
         EXPECT_EQ(c.models.interaction_error_metric, "mae");
       }},
      {"outcomes with an empty list", "[outcomes]\ncomponents = []\n",
       [](const PipelineConfig& c) {
         // A list written as empty is a value of its own and is not replaced by the six default
         // names.
         EXPECT_TRUE(c.outcomes.components.empty());
         EXPECT_EQ(c.outcomes.winsorize, (WinsorizeConfig{false, 0.99}));
       }},
      {"outcomes with winsorize only", "[outcomes.winsorize]\nenabled = true\np = 1\n",
       [](const PipelineConfig& c) {
         // The names still come from the section default although the outcomes table exists
         // through its sub-table.
         EXPECT_EQ(c.outcomes.components, OutcomesConfig::section_default().components);
         EXPECT_EQ(c.outcomes.winsorize, (WinsorizeConfig{true, 1.0}));
       }},
      {"empty report equals an absent one", "[report]\n",
       [](const PipelineConfig& c) { EXPECT_EQ(c.report, ReportConfig::section_default()); }},
      {"report with output_dir only", "[report]\noutput_dir = 'C:\\rep'\n",
       [](const PipelineConfig& c) {
         // A plain ReportConfig already holds the defaults for absent keys, so only the key under
         // test is set.
         ReportConfig want;
         // The document uses a single-quoted TOML string, where a backslash is an ordinary
         // character. The C++ literal has to double it to mean the same path.
         want.output_dir = "C:\\rep";
         EXPECT_EQ(c.report, want);
       }},
      {"dst_export skips undeclared keys", "[report.dst_export]\nlegacy = {a = [1, \"x\"]}\nmax_parse_mb = 10\n",
       [](const PipelineConfig& c) { EXPECT_EQ(c.report.dst_export, DstExportConfig{}); }},
      {"typst with required keys only", std::string(kTypstHead),
       [](const PipelineConfig& c) {
         // Guards the dereference on the next line.
         ASSERT_TRUE(c.report.typst);
         // Everything after the two required keys must be unset or empty; no output path or year
         // is made up from the template path.
         EXPECT_EQ(*c.report.typst, (TypstConfig{true, "t.typ", {}, {}, {}, {}, {}, {}}));
       }},
      {"typst inputs without keys count as set", std::string(kTypstHead) + "[report.typst.inputs]\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.report.typst);
         // Comparing an optional with a plain value fails when the optional is unset. So this
         // shows that a bare header creates the table, which differs from not mentioning it.
         EXPECT_EQ(c.report.typst->inputs, TypstInputConfig{});
       }},
      {"empty components equals an absent one", "[components]\n",
       [](const PipelineConfig& c) { EXPECT_EQ(c.components, ComponentsConfig::section_default()); }},
      {"lpr with the four paths only", lpr_table(""),
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.lpr);
         // The remaining fourteen keys are left as constructed, so the comparison covers them
         // without naming them.
         LprComponentConfig want;
         want.lpr2_admissions_path = "adm";
         want.lpr2_visits_path = "bes";
         want.lpr3_kontakter_path = "kontakter";
         want.lpr3_kontakt_path = "kontakt";
         EXPECT_EQ(*c.components.lpr, want);
         // Left out of a written table, this is false, whereas the table made by
         // lpr_or_insert_default has it true. Merging the two defaults would change how existing
         // documents load.
         EXPECT_FALSE(c.components.lpr->kvr_allow_outpatient);
         EXPECT_FALSE(c.components.lpr->kvr_primary_source);
       }},
      {"primary sector with sssy_path only", "[components.primary_sector]\nsssy_path = \"s\"\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.primary_sector);
         // The two other paths are unset, and ssko_qc_only is true when not given, unlike the
         // other flags that default to false here.
         EXPECT_EQ(*c.components.primary_sector, (PrimarySectorComponentConfig{"s", {}, {}, true, SourceFormat::Sas7bdat}));
       }},
      {"prescriptions with source_path only", "[components.prescriptions]\nsource_path = \"rx\"\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.prescriptions);
         EXPECT_EQ(*c.components.prescriptions, (PrescriptionComponentConfig{"rx", SourceFormat::Sas7bdat, {}, false}));
       }},
      {"hospital drugs lookup_format without lookup_path",
       "[components.hospital_drugs]\nsource_path = \"h\"\nlookup_format = \"parquet\"\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.hospital_drugs);
         // The format is kept although there is no lookup path for it to apply to; the reader does
         // not require the two together.
         EXPECT_EQ(*c.components.hospital_drugs,
                   (HospitalDrugsComponentConfig{"h", SourceFormat::Sas7bdat, {}, SourceFormat::Parquet}));
       }},
      {"proxy with enabled only", "[components.proxy]\nenabled = true\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.proxy);
         const ProxyConfig& p = *c.components.proxy;
         EXPECT_TRUE(p.enabled);
         EXPECT_FALSE(p.include_raw_metrics);
         // In declaration order from inpatient to contact. These defaults count only when the
         // weights table is absent: a table that names some of the weights and leaves out contact
         // is an error.
         EXPECT_EQ(p.lpr_weights, (LprProxyWeights{3.0, 1.5, 1.0, 1.0, 1.0, 1.0, 0.5, 0.0}));
         EXPECT_EQ(p.lmdb_weights, (LmdbProxyWeights{1.0, 0.25, 0.0}));
         EXPECT_EQ(p.primary_sector_weights, (PrimarySectorProxyWeights{1.0, 0.5}));
       }},
      {"weights read unchanged", "[components.proxy.primary_sector_weights]\ncontacts = 2\nservices = nan\n"
                                 "[components.proxy.lmdb_weights]\ndispenses = -1\natc_distinct = inf\nvolume = 0\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.proxy);
         EXPECT_EQ(c.components.proxy->primary_sector_weights.contacts, 2.0);
         // NaN compares unequal to itself, so an equality check would fail even when the value was
         // read correctly.
         EXPECT_TRUE(std::isnan(c.components.proxy->primary_sector_weights.services));
         // Negative and infinite weights are passed through as written; the reader checks the type
         // and not the range.
         EXPECT_EQ(c.components.proxy->lmdb_weights.dispenses, -1.0);
         EXPECT_TRUE(std::isinf(c.components.proxy->lmdb_weights.atc_distinct));
       }},
      {"two overrides in file order",
       "[[components.availability_overrides]]\ncomponent = \"b\"\nmetric = \"m\"\nstart_year = 2010\nend_year = 2000\n"
       "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"n\"\nstart_year = -1\nend_year = 1\n",
       [](const PipelineConfig& c) {
         // The first entry starts in 2010 and ends in 2000 and is still accepted. Entries keep
         // file order and are not sorted by component, so "b" stays ahead of "a".
         EXPECT_EQ(c.components.availability_overrides,
                   (std::vector<ComponentAvailabilityOverride>{{"b", "m", 2010, 2000}, {"a", "n", -1, 1}}));
       }},
  };
  for (const Case& tc : cases) {
    // Adds the case name to failures raised inside the check function, whose line number alone
    // would be harder to tie to a case.
    SCOPED_TRACE(tc.name);
    // If the document fails to load, the check still runs on the default config that parse_ok
    // returns.
    tc.check(parse_ok(tc.text));
  }
}

// Shows where reading ends: the types are checked, but odd values such as a negative window or
// zero partitions are kept for later code to judge.
TEST(SectionDefaults, LprValuesAreTakenAsWritten) {
  // The pieces are added after the four required paths, so this table is complete and no
  // missing-key error can hide the values under test.
  const PipelineConfig c = parse_ok(lpr_table(
      "elective_threshold = 1\nstitch_window_hours = -3\nstitch_partitions = 0\nkvr_primary_source = \"Contact\"\n"
      "acute_codes = []\ndepartment_field = \"Referring\"\n"));
  ASSERT_TRUE(c.components.lpr);
  const auto& l = *c.components.lpr;
  EXPECT_EQ(l.elective_threshold, 1.0);
  EXPECT_EQ(l.stitch_window_hours, -3);
  EXPECT_EQ(l.stitch_partitions, 0u);
  // The capital letter survives. This key is free text to the reader, unlike runtime_profile,
  // where a different case is an unknown variant.
  EXPECT_EQ(l.kvr_primary_source, "Contact");
  EXPECT_EQ(l.department_field, "Referring");
  EXPECT_TRUE(l.acute_codes.empty());
}

// The table register-file discovery creates differs from the absent-key values.
TEST(SectionDefaults, LoaderDefaultOfTheLprTable) {
  ComponentsConfig c;
  // Must be a reference: the change made through it further down has to reach the config, or the
  // second call could not see it.
  LprComponentConfig& l = c.lpr_or_insert_default();
  // This flag and the source below it are what set this table apart from a parsed one, where the
  // flag is false and the source unset.
  EXPECT_TRUE(l.kvr_allow_outpatient);
  EXPECT_EQ(l.kvr_primary_source, "contact");
  // The required paths start out empty, so a table made this way can exist before its paths are
  // known. The reader would refuse a document that left them out.
  EXPECT_EQ(l.lpr2_admissions_path, "");
  EXPECT_FALSE(l.lpr2_diagnoses_path || l.stitch_window_hours || l.acute_threshold);
  // Marks the table, so that the next call shows whether it returns this one or makes a new one.
  l.lpr2_admissions_path = "found";
  EXPECT_EQ(c.lpr_or_insert_default().lpr2_admissions_path, "found");  // an existing table is kept
}

// ---------------------------------------------------------------------------
// Array forms.

TEST(SectionArrays, ValuesInDeclarationOrder) {
  // Same shape as in the defaults test: one document and its own checks.
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const PipelineConfig&)> check;
  };
  // Elements are matched to keys by position. Trailing elements may be left out where the key has
  // a default, and elements beyond the last key are ignored, which the "ignored" strings and extra
  // numbers test.
  const std::vector<Case> cases = {
      {"outcomes names only", "outcomes = [[\"A\", \"B\"]]\n",
       [](const PipelineConfig& c) {
         // The outer array is the section and the inner one its first key, hence the double
         // brackets in the document.
         EXPECT_EQ(c.outcomes.components, (std::vector<std::string>{"A", "B"}));
         EXPECT_EQ(c.outcomes.winsorize, (WinsorizeConfig{false, 0.99}));
       }},
      {"outcomes with winsorize array and extra", "outcomes = [[\"A\"], [true, 0.9], 7]\n",
       [](const PipelineConfig& c) {
         // The trailing 7 has no key to go to and must neither fail the load nor end up in a list.
         EXPECT_EQ(c.outcomes.components, (std::vector<std::string>{"A"}));
         EXPECT_EQ(c.outcomes.winsorize, (WinsorizeConfig{true, 0.9}));
       }},
      {"regularization", "[models]\nregularization = [\"l1\", 1, 0, false, \"ignored\"]\n",
       [](const PipelineConfig& c) { EXPECT_EQ(c.models.regularization, (RegularizationConfig{"l1", 1.0, 0.0, false})); }},
      {"per_component", "[models]\nper_component = [true]\n",
       [](const PipelineConfig& c) { EXPECT_EQ(c.models.per_component, (PerComponentConfig{true, 0})); }},
      {"components prescriptions only", "components = [{source_path = \"rx\"}]\n",
       [](const PipelineConfig& c) {
         ComponentsConfig want;
         // The only element is a table and not an array, so the two forms can be mixed from one
         // level to the next.
         want.prescriptions = PrescriptionComponentConfig{"rx", SourceFormat::Sas7bdat, {}, false};
         EXPECT_EQ(c.components, want);
       }},
      {"components with every element", "components = [[\"rx\", \"csv\"], [\"a\", \"b\", \"c\", \"d\", \"e\"], [\"h\"], "
                                        "[\"s\"], [true], true, [[\"x\", \"y\", 1, 2]], \"ignored\"]\n",
       [](const PipelineConfig& c) {
         // The eight elements follow the key order prescriptions, lpr, hospital_drugs,
         // primary_sector, proxy, follow_up_filter and availability_overrides, with one surplus
         // string at the end.
         const auto& k = c.components;
         // All five must be set before the arrow accesses below.
         ASSERT_TRUE(k.prescriptions && k.lpr && k.hospital_drugs && k.primary_sector && k.proxy);
         EXPECT_EQ(k.prescriptions->source_format, SourceFormat::Csv);
         EXPECT_EQ(k.hospital_drugs->source_path, "h");
         // The inner array gives only the path, so this true is the default and not a value from
         // the document.
         EXPECT_TRUE(k.primary_sector->ssko_qc_only);
         EXPECT_TRUE(k.proxy->enabled);
         // The sixth element is this bare true; the true in brackets before it belongs to proxy.
         EXPECT_TRUE(k.follow_up_filter);
         EXPECT_EQ(k.availability_overrides, (std::vector<ComponentAvailabilityOverride>{{"x", "y", 1, 2}}));
       }},
      {"lpr five strings", "[components]\nlpr = [\"a\", \"b\", \"c\", \"d\", \"e\"]\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.lpr);
         const auto& l = *c.components.lpr;
         EXPECT_EQ(l.lpr2_admissions_path, "a");
         EXPECT_EQ(l.lpr2_visits_path, "b");
         // The third place belongs to this optional key, so an array cannot skip it to reach the
         // kontakter path. Five elements are therefore the shortest lpr array that loads.
         EXPECT_EQ(l.lpr2_diagnoses_path, "c");
         EXPECT_EQ(l.lpr3_kontakter_path, "d");
         EXPECT_EQ(l.lpr3_kontakt_path, "e");
         EXPECT_FALSE(l.kvr_allow_outpatient);
       }},
      {"lpr all eighteen and more",
       "[components]\nlpr = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", [\"t\"], true, \"contact\", [\"A\"], "
       "[\"E\"], 0.3, 1, \"referring\", \"hybrid\", 4, 2, \"ignored\"]\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.lpr);
         const auto& l = *c.components.lpr;
         // The seventh element. The sixth goes to lpr3_diagnoser_path, a name that differs by one
         // letter and is easily confused with this one.
         EXPECT_EQ(l.lpr3_diagnose_path, "g");
         EXPECT_EQ(l.kvr_inpatient_contact_types, (std::vector<std::string>{"t"}));
         // Fourteenth element, written as the integer 1 and stored as a double.
         EXPECT_EQ(l.acute_threshold, 1.0);
         EXPECT_EQ(l.patient_type_method, "hybrid");
         EXPECT_EQ(l.stitch_window_hours, 4);
         // The eighteenth and last key; the string after it in the document is dropped.
         EXPECT_EQ(l.stitch_partitions, 2u);
       }},
      {"lmdb weights", "[components.proxy]\nlmdb_weights = [2, 0.5, 1, 9]\n",
       [](const PipelineConfig& c) {
         ASSERT_TRUE(c.components.proxy);
         // The fourth number, 9, is surplus. If the elements were shifted by one it would show up
         // here.
         EXPECT_EQ(c.components.proxy->lmdb_weights, (LmdbProxyWeights{2.0, 0.5, 1.0}));
         // Giving one set of weights leaves the others at their defaults.
         EXPECT_EQ(c.components.proxy->lpr_weights, LprProxyWeights{});
       }},
      {"report output_dir and formats", "report = [\"r\", [\"md\"]]\n",
       [](const PipelineConfig& c) {
         ReportConfig want;
         want.output_dir = "r";
         // The given list replaces the default pair of csv and md and is not added to it.
         want.formats = {ReportFormat::Md};
         EXPECT_EQ(c.report, want);
       }},
      {"dst_export prefix", "[report]\ndst_export = [false, \"d\"]\n",
       [](const PipelineConfig& c) {
         // Two of seven elements are given, and the rest must keep the defaults. Here a short
         // array is accepted, unlike for typst, where every element is needed.
         DstExportConfig want;
         want.enabled = false;
         want.output_dir = "d";
         EXPECT_EQ(c.report.dst_export, want);
       }},
      {"bootstrap", "[report]\ndescriptive_bootstrap = [10, 3, 99]\n",
       [](const PipelineConfig& c) {
         // The second element sets the seed, which is optional in table form. In array form it is
         // not, as the one-element error case shows.
         EXPECT_EQ(c.report.descriptive_bootstrap, (DescriptiveBootstrapConfig{10, 3}));
       }},
      {"typst in full", "[report]\ntypst = [true, \"t\", \"o\", \"c\", 2020, \"r\", [\"f\"], "
                        "[\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]]\n",
       [](const PipelineConfig& c) {
         // The second half is evaluated only if typst is set, so the order of the two matters.
         ASSERT_TRUE(c.report.typst && c.report.typst->inputs);
         EXPECT_EQ(c.report.typst->snapshot_year, 2020);
         EXPECT_EQ(c.report.typst->font_paths, (std::vector<std::string>{"f"}));
         // Checking the last of the seven elements shows that none before it was skipped or taken
         // twice.
         EXPECT_EQ(c.report.typst->inputs->love_plot, "g");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check(parse_ok(tc.text));
  }
}

// ---------------------------------------------------------------------------
// Writing back.

TEST(SectionWriter, DefaultSectionsLayout) {
  // Sections that the document does not mention are written out with their defaults.
  const std::string doc = toml_of(parse_ok(""));
  // A list of several items gets one item per line, a four-space indent and a trailing comma.
  // Lists with one item or none stay on the header key's line, as the cases in the next test show.
  EXPECT_EQ(table_text(doc, "[outcomes]"),
            "[outcomes]\ncomponents = [\n    \"Healthcare\",\n    \"Pharmaceuticals\",\n    \"Rehabilitation\",\n"
            "    \"MunicipalServices\",\n    \"SocialBenefits\",\n    \"ProductivityLoss\",\n]\n");
  EXPECT_EQ(table_text(doc, "[outcomes.winsorize]"), "[outcomes.winsorize]\nenabled = false\np = 0.99\n");
  // With no overrides the key is written as an empty array. With at least one it disappears from
  // here and becomes separate tables.
  EXPECT_EQ(table_text(doc, "[components]"), "[components]\nfollow_up_filter = false\navailability_overrides = []\n");
  // The pattern ends in a dot, so it covers every sub-table at once, and it would also match
  // inside a double-bracketed header.
  EXPECT_EQ(doc.find("[components."), std::string::npos);
  // The full text fixes the key order and number format as well as the values, so adding a key to
  // the models section means adding it here.
  EXPECT_EQ(table_text(doc, "[models]"),
            "[models]\nruntime_profile = \"standard\"\nconvergence_policy = \"relaxed\"\nenable_mtp = true\n"
            "primary = \"two_part\"\ncandidates = [\n    \"two_part\",\n    \"tweedie\",\n    \"lognormal\",\n]\n"
            "tweedie_powers = [\n    1.2,\n    1.5,\n    1.8,\n]\ncv_folds = 5\nrobust_se = true\n"
            "cluster = \"family_id\"\nmodel_selection_source = \"cv\"\nmodel_selection_metric = \"rmse\"\n"
            "include_exposed_age_interaction = false\ninclude_exposed_severity_interactions = false\n"
            "include_exposed_diagnosis_interactions = false\nauto_interactions = false\n"
            "interaction_error_threshold = 0.1\ninteraction_error_metric = \"mean_rel_error\"\n"
            "interaction_min_group_size = 200\ncalibration_min_group_size = 200\ncalibration_age_bands = [\n"
            "    \"0-4\",\n    \"5-9\",\n    \"10-14\",\n    \"15-19\",\n    \"20-24\",\n]\ncalibration_groups = [\n"
            "    \"overall\",\n    \"age_band\",\n    \"age_band_sex\",\n    \"severity\",\n    \"diagnosis\",\n"
            "    \"exposure\",\n    \"sex\",\n]\n");
  EXPECT_EQ(table_text(doc, "[models.regularization]"),
            "[models.regularization]\ntype = \"elastic_net\"\nlambda = 0.1\nalpha = 0.5\nexclude_intercept = true\n");
  EXPECT_EQ(table_text(doc, "[models.per_component]"), "[models.per_component]\nenabled = false\nmax_components = 10\n");
  EXPECT_EQ(table_text(doc, "[report]"),
            "[report]\noutput_dir = \"outputs\"\nformats = [\n    \"csv\",\n    \"md\",\n]\ninclude_tables = true\n"
            "include_recommendations = true\n");
  // The report export table closes the document.
  const std::string dst =
      "[report.dst_export]\nenabled = true\noutput_dir = \"dst_export\"\ninclude_ready = true\n"
      "include_review = true\nmax_parse_mb = 10.0\nskip_large_arrow_mb = 1.0\nmin_cell_count = 5\n";
  // Without this check the subtraction below would wrap around for a short document, and substr
  // would throw instead of reporting a failure.
  ASSERT_GE(doc.size(), dst.size());
  // Comparing the tail proves both the content of the table and that nothing, not even an empty
  // line, follows it.
  EXPECT_EQ(doc.substr(doc.size() - dst.size()), dst);
  // Has no closing bracket on purpose, so that it also rules out the inputs sub-table.
  EXPECT_EQ(doc.find("[report.typst"), std::string::npos);
  EXPECT_EQ(doc.find("[report.descriptive_bootstrap]"), std::string::npos);
  // Section order, each after the one before.
  std::size_t last = 0;
  for (const char* h : {"\n[missingness]\n", "\n[outcomes]\n", "\n[outcomes.winsorize]\n", "\n[components]\n",
                        "\n[models]\n", "\n[models.regularization]\n", "\n[models.per_component]\n", "\n[report]\n",
                        "\n[report.dst_export]\n"}) {
    // A parent header such as [models] cannot match its own sub-table, because the line break
    // after the bracket is part of the text searched for.
    const auto at = doc.find(h);
    ASSERT_NE(at, std::string::npos) << h;
    // Each header has to lie beyond the one before, which proves the order of the whole list with
    // one pass and no fixed offsets.
    EXPECT_GT(at, last) << h;
    last = at;
  }
}

TEST(SectionWriter, PresentTablesWithKeysMissingWriteTheirValues) {
  // Names the header whose table is cut out of the written document and the exact text it must
  // have. An empty table text selects the separate check in the loop below.
  struct Case {
    const char* name;
    std::string text;
    std::string header;
    std::string table;
  };
  // A key with no value is left out, while a required or defaulted one is written even when zero
  // or empty. A floating-point key gets a decimal point, so p = 1 comes back as p = 1.0, and a
  // string with backslashes is written in single quotes to avoid escaping.
  const std::vector<Case> cases = {
      {"models zero values", "[models]\ncv_folds = 10\n", "[models]", ""},
      {"single outcome inline", "[outcomes]\ncomponents = [\"Only\"]\n", "[outcomes]",
       "[outcomes]\ncomponents = [\"Only\"]\n"},
      {"empty outcome list", "[outcomes]\ncomponents = []\n", "[outcomes]", "[outcomes]\ncomponents = []\n"},
      {"integral p", "[outcomes.winsorize]\nenabled = true\np = 1\n", "[outcomes.winsorize]",
       "[outcomes.winsorize]\nenabled = true\np = 1.0\n"},
      {"regularization integers", "[models]\nregularization = [\"l1\", 1, 0, false]\n", "[models.regularization]",
       "[models.regularization]\ntype = \"l1\"\nlambda = 1.0\nalpha = 0.0\nexclude_intercept = false\n"},
      {"per_component enabled only", "[models.per_component]\nenabled = true\n", "[models.per_component]",
       "[models.per_component]\nenabled = true\nmax_components = 0\n"},
      {"lpr four paths", lpr_table(""), "[components.lpr]",
       std::string("[components.lpr]\n") + kLprPaths +
           "kvr_inpatient_contact_types = []\nkvr_allow_outpatient = false\nacute_codes = []\nelective_codes = []\n"},
      {"lpr optional keys", lpr_table("acute_threshold = 1\nstitch_window_hours = -2\nstitch_partitions = 3\n"
                                      "lpr3_diagnose_path = 'D:\\lpr\\diagnose'\nacute_codes = [\"A\", \"B\"]\n"),
       "[components.lpr]",
       "[components.lpr]\nlpr2_admissions_path = \"adm\"\nlpr2_visits_path = \"bes\"\n"
       "lpr3_kontakter_path = \"kontakter\"\nlpr3_kontakt_path = \"kontakt\"\n"
       "lpr3_diagnose_path = 'D:\\lpr\\diagnose'\nkvr_inpatient_contact_types = []\nkvr_allow_outpatient = false\n"
       "acute_codes = [\n    \"A\",\n    \"B\",\n]\nelective_codes = []\nacute_threshold = 1.0\n"
       "stitch_window_hours = -2\nstitch_partitions = 3\n"},
      {"primary sector", "[components.primary_sector]\nsssy_path = \"s\"\n", "[components.primary_sector]",
       "[components.primary_sector]\nsssy_path = \"s\"\nssko_qc_only = true\nsource_format = \"sas7bdat\"\n"},
      {"prescriptions levels", "[components.prescriptions]\nsource_path = \"rx\"\natc_levels = [3, 4]\n",
       "[components.prescriptions]",
       "[components.prescriptions]\nsource_path = \"rx\"\nsource_format = \"sas7bdat\"\natc_levels = [\n    3,\n"
       "    4,\n]\nemit_cost_placeholder = false\n"},
      {"hospital drugs lookup format only", "[components.hospital_drugs]\nsource_path = \"h\"\nlookup_format = \"parquet\"\n",
       "[components.hospital_drugs]",
       "[components.hospital_drugs]\nsource_path = \"h\"\nsource_format = \"sas7bdat\"\nlookup_format = \"parquet\"\n"},
      {"proxy flags", "[components.proxy]\nenabled = true\n", "[components.proxy]",
       "[components.proxy]\nenabled = true\ninclude_raw_metrics = false\n"},
      {"proxy lpr weights", "[components.proxy]\nenabled = true\n", "[components.proxy.lpr_weights]",
       "[components.proxy.lpr_weights]\ninpatient = 3.0\nemergency = 1.5\noutpatient = 1.0\nacute_outpatient = 1.0\n"
       "elective_outpatient = 1.0\nunknown = 1.0\nbed_day = 0.5\ncontact = 0.0\n"},
      {"proxy lmdb weights", "[components.proxy]\nlmdb_weights = [2, -0.0, inf]\n", "[components.proxy.lmdb_weights]",
       "[components.proxy.lmdb_weights]\ndispenses = 2.0\natc_distinct = -0.0\nvolume = inf\n"},
      {"proxy primary weights", "[components.proxy]\n", "[components.proxy.primary_sector_weights]",
       "[components.proxy.primary_sector_weights]\ncontacts = 1.0\nservices = 0.5\n"},
      {"report single format", "[report]\nformats = [\"md\"]\n", "[report]",
       "[report]\noutput_dir = \"outputs\"\nformats = [\"md\"]\ninclude_tables = true\ninclude_recommendations = true\n"},
      {"report no formats", "[report]\nformats = []\n", "[report]",
       "[report]\noutput_dir = \"outputs\"\nformats = []\ninclude_tables = true\ninclude_recommendations = true\n"},
      {"report repeated format", "[report]\nformats = [\"csv\", \"csv\"]\n", "[report]",
       "[report]\noutput_dir = \"outputs\"\nformats = [\n    \"csv\",\n    \"csv\",\n]\ninclude_tables = true\n"
       "include_recommendations = true\n"},
      {"typst inputs bare header", std::string(kTypstHead) + "[report.typst.inputs]\n", "[report.typst.inputs]",
       "[report.typst.inputs]\n"},
      {"typst keys", std::string(kTypstHead) + "snapshot_year = 2020\nfont_paths = [\"a\"]\ncohort = \"c\"\n",
       "[report.typst]",
       "[report.typst]\nenabled = true\ntemplate_path = \"t.typ\"\ncohort = \"c\"\nsnapshot_year = 2020\n"
       "font_paths = [\"a\"]\n"},
      {"bootstrap without seed", "[report.descriptive_bootstrap]\niterations = 0\n",
       "[report.descriptive_bootstrap]", "[report.descriptive_bootstrap]\niterations = 0\n"},
      {"dst skipped key and integral megabytes", "[report.dst_export]\nold = 1\nmax_parse_mb = 10\nmin_cell_count = 3\n",
       "[report.dst_export]",
       "[report.dst_export]\nenabled = true\noutput_dir = \"dst_export\"\ninclude_ready = true\n"
       "include_review = true\nmax_parse_mb = 10.0\nskip_large_arrow_mb = 1.0\nmin_cell_count = 3\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Goes through reader and writer together, so a wrong default in either shows up in the text.
    const std::string doc = toml_of(parse_ok(tc.text));
    // The models table is long and already compared in full above, so this case looks only for the
    // lines that differ from it.
    if (tc.table.empty()) {
      const std::string t = table_text(doc, tc.header);
      // Five of the lines are the empty or zero defaults of a present table. The last is the key
      // the document sets, which shows that the right table was cut out.
      for (const char* line : {"model_selection_source = \"\"\n", "model_selection_metric = \"\"\n",
                               "interaction_error_threshold = 0.0\n", "interaction_error_metric = \"\"\n",
                               "interaction_min_group_size = 0\n", "cv_folds = 10\n"}) {
        // The line break is part of the searched text, so "= 0.0" cannot match the start of a
        // longer number.
        EXPECT_NE(t.find(line), std::string::npos) << line << t;
      }
    } else {
      // Prints the whole document on a mismatch, because a header that was not found gives just
      // "<absent>".
      EXPECT_EQ(table_text(doc, tc.header), tc.table) << doc;
    }
  }
}

TEST(SectionWriter, ComponentTablesOrderAndOverridesLast) {
  // The tables come in nearly the reverse of the expected order, with overrides first and
  // [components] last. TOML allows a parent table after its sub-tables, so this loads, and any
  // order kept from the input would fail below.
  const std::string text = std::string(
                               "[[components.availability_overrides]]\ncomponent = \"lpr\"\nmetric = \"contacts\"\n"
                               "start_year = 2000\nend_year = 2010\n"
                               "[[components.availability_overrides]]\ncomponent = \"lmdb\"\nmetric = \"x\"\n"
                               "start_year = 1995\nend_year = 2024\n"
                               "[components.proxy]\n[components.primary_sector]\nsssy_path = \"s\"\n"
                               "[components.hospital_drugs]\nsource_path = \"h\"\n"
                               "[components.prescriptions]\nsource_path = \"p\"\n") +
                           lpr_table("") + "[components]\nfollow_up_filter = true\n";
  const std::string doc = toml_of(parse_ok(text));
  // The overrides key must be absent here: TOML does not allow one name to be both a plain key and
  // an array of tables.
  EXPECT_EQ(table_text(doc, "[components]"), "[components]\nfollow_up_filter = true\n");
  std::size_t last = 0;
  // The two override headers are identical, so the component line is added to tell them apart.
  // That also proves the entries keep their order, lpr before lmdb, ahead of the models section.
  for (const char* h :
       {"\n[components]\n", "\n[components.prescriptions]\n", "\n[components.lpr]\n", "\n[components.hospital_drugs]\n",
        "\n[components.primary_sector]\n", "\n[components.proxy]\n", "\n[components.proxy.lpr_weights]\n",
        "\n[components.proxy.lmdb_weights]\n", "\n[components.proxy.primary_sector_weights]\n",
        "\n[[components.availability_overrides]]\ncomponent = \"lpr\"\n",
        "\n[[components.availability_overrides]]\ncomponent = \"lmdb\"\n", "\n[models]\n"}) {
    const auto at = doc.find(h);
    ASSERT_NE(at, std::string::npos) << h << doc;
    // Starting from 0 works because the search text begins with a line break that follows earlier
    // content.
    EXPECT_GT(at, last) << h;
    last = at;
  }
  // The closing double line break shows that each entry ends with an empty line like any other
  // table, and that its four keys are all it has.
  EXPECT_NE(doc.find("[[components.availability_overrides]]\ncomponent = \"lpr\"\nmetric = \"contacts\"\n"
                     "start_year = 2000\nend_year = 2010\n\n"),
            std::string::npos);
}

// A discovered LPR table is written with the loader default's values.
TEST(SectionWriter, LoaderDefaultLprTable) {
  // Begins with no LPR table, so the next line creates one in place of changing one that was read.
  PipelineConfig c = parse_ok("");
  c.components.lpr_or_insert_default().lpr2_admissions_path = "found/lpr_adm.parquet";
  // The three paths not found are written as empty strings, because the reader requires those
  // keys. Unset optional keys are left out, and the flag is written as true so that reading the
  // document back does not turn it into false.
  EXPECT_EQ(table_text(toml_of(c), "[components.lpr]"),
            "[components.lpr]\nlpr2_admissions_path = \"found/lpr_adm.parquet\"\nlpr2_visits_path = \"\"\n"
            "lpr3_kontakter_path = \"\"\nlpr3_kontakt_path = \"\"\nkvr_inpatient_contact_types = []\n"
            "kvr_allow_outpatient = true\nkvr_primary_source = \"contact\"\nacute_codes = []\nelective_codes = []\n");
}

// ---------------------------------------------------------------------------
// Round trips: our reader and Python's tomllib.

const char* kRich = R"(
[outcomes]
components = ["A", "B", "A"]
[outcomes.winsorize]
enabled = true
p = 0.95

[components]
follow_up_filter = true
[components.prescriptions]
source_path = 'C:\rx\lmdb_*.sas7bdat'
source_format = "parquet"
atc_levels = [1, 255]
emit_cost_placeholder = true
[components.lpr]
lpr2_admissions_path = "adm"
lpr2_visits_path = ""
lpr2_diagnoses_path = "diag"
lpr3_kontakter_path = "kontakter;more"
lpr3_kontakt_path = "kontakt"
lpr3_diagnoser_path = "diagnoser"
kvr_inpatient_contact_types = ["ALCA00", "ALCA10"]
kvr_allow_outpatient = true
kvr_primary_source = "contacts"
acute_codes = ["A"]
elective_codes = ["E", "F"]
elective_threshold = 0.3
acute_threshold = 7
department_field = "admitting"
patient_type_method = "department"
stitch_window_hours = -4
stitch_partitions = 18446744073709551615
[components.hospital_drugs]
source_path = "hd"
source_format = "csv"
lookup_path = "say \"x\""
lookup_format = "csv"
[components.primary_sector]
sssy_path = "sssy"
sysi_path = "sysi"
ssko_path = "ssko"
ssko_qc_only = false
source_format = "parquet"
[components.proxy]
include_raw_metrics = true
lpr_weights = [1, 2, 3, 4, 5, 6, 7, 8.5]
[components.proxy.primary_sector_weights]
contacts = -1
services = 1e-7
[[components.availability_overrides]]
component = "lpr"
metric = "contacts"
start_year = 2147483647
end_year = -2147483648

[models]
runtime_profile = "fast"
convergence_policy = "strict"
enable_mtp = false
primary = ""
candidates = []
tweedie_powers = [2]
cv_folds = 18446744073709551615
robust_se = false
cluster = ""
calibration_age_bands = ["0-17"]
auto_interactions = true
interaction_error_metric = "mae"
[models.regularization]
type = "ridge"
lambda = -1
alpha = 1e20
exclude_intercept = false

[report]
output_dir = 'D:\reports'
formats = ["md", "csv", "md"]
include_tables = false
[report.typst]
enabled = false
template_path = "t.typ"
output_path = "out.pdf"
snapshot_year = -2147483648
font_paths = ["f1", "f2"]
[report.typst.inputs]
annual = "annual.csv"
love_plot = "love.csv"
[report.descriptive_bootstrap]
iterations = 1000
seed = 18446744073709551615
[report.dst_export]
enabled = false
output_dir = ""
max_parse_mb = -0.5
min_cell_count = 0
)";

TEST(SectionRoundTrip, WrittenDocumentsReadBackToTheSameSections) {
  // Covers plain defaults, a document that sets keys in all four sections, the zero-value models
  // defaults, a bare inputs header and special floating-point numbers. Each would be lost if the
  // writer left out something the reader treats as different from absent.
  const std::vector<std::string> texts = {"", kRich, "[models]\ncv_folds = 10\n", std::string(kTypstHead) +
                                                                                    "[report.typst.inputs]\n",
                                          "[components.proxy]\nlmdb_weights = [inf, -0.0, -inf]\n"};
  for (const std::string& text : texts) {
    // The first read is the reference. It may fill in defaults, so the written document is
    // compared with this config and not with the original text.
    const PipelineConfig c = parse_ok(text);
    const std::string doc = toml_of(c);
    auto back = PipelineConfig::from_toml_str(doc);
    // Stops here on failure, since the lines below use the result, and prints the document that
    // the writer produced but the reader refused.
    ASSERT_TRUE(back) << back.error().message() << "\n" << doc;
    // The sections are compared one at a time so that a failure names the section.
    EXPECT_EQ(back->outcomes, c.outcomes);
    EXPECT_EQ(back->components, c.components);
    EXPECT_EQ(back->models, c.models);
    EXPECT_EQ(back->report, c.report);
    // Writing again must give the same text. This catches what equality cannot: -0.0 equals 0.0 as
    // a number, but a lost sign changes the written line.
    EXPECT_EQ(toml_of(*back), doc);
  }
}

// The shipped default configuration reads with the strict sections and
// round-trips.
TEST(SectionRoundTrip, ShippedDefaultConfiguration) {
  // Read from the source tree, so an edit to the shipped file is tested without copying it to the
  // build directory.
  auto c = PipelineConfig::load(std::string(KORVANE_SOURCE_DIR) + "/config/pipeline.default.toml");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->components.lpr);
  // An LPR table that leaves this key out reads as false, so the shipped file has to state it, and
  // likewise the source on the next line.
  EXPECT_TRUE(c->components.lpr->kvr_allow_outpatient);
  EXPECT_EQ(c->components.lpr->kvr_primary_source, "contact");
  // A models table in that file must name the five keys that otherwise read as empty or zero, or
  // this comparison fails. Changing a default in the code also means changing the file.
  EXPECT_EQ(c->models, ModelsConfig::section_default());
  auto back = PipelineConfig::from_toml_str(toml_of(*c));
  ASSERT_TRUE(back) << back.error().message();
  // Compares the whole config and not just the four sections tested elsewhere in these round
  // trips.
  EXPECT_EQ(*back, *c);
}

// Writes the script and both documents to files, runs the script on them and returns everything it
// printed. The file names are fixed and overwritten by each call, so two calls must not run at the
// same time.
std::string run_python(const std::string& script, const std::string& toml_text, const std::string& json_text) {
  const std::string dir = KORVANE_BINARY_DIR;
  const std::string toml_path = dir + "/sections_check.toml", json_path = dir + "/sections_check.json",
                    py_path = dir + "/sections_check.py";
  // The stream is a temporary that closes at the end of the statement, so the data is on disk
  // before Python starts. Binary mode keeps line endings exactly as the writer made them.
  std::ofstream(toml_path, std::ios::binary) << toml_text;
  std::ofstream(json_path, std::ios::binary) << json_text;
  std::ofstream(py_path) << script;
  // Error output is merged into the normal output, so a Python traceback appears in the failed
  // comparison instead of being lost.
  const std::string cmd = "/usr/bin/python3 " + py_path + " " + toml_path + " " + json_path + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  // Returned as text like any other result, so it fails the caller's comparison and explains
  // itself.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called only after reading to the end of the output. The exit status is not needed, because the
  // script reports a mismatch by printing it and then exits with 0.
  pclose(pipe);
  return out;
}

// tomllib reads the TOML document; the four sections, with omitted keys
// restored as nulls, must equal those of the JSON document; then a few values
// whose kind matters are printed.
const char* kSectionsScript = R"PY(
import json, sys, tomllib
with open(sys.argv[1], 'rb') as f:
    t = tomllib.load(f)
with open(sys.argv[2], 'rb') as f:
    j = json.load(f)
def drop_nulls(v):
    if isinstance(v, dict):
        return {k: drop_nulls(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [drop_nulls(x) for x in v]
    return v
bad = [s for s in ('outcomes', 'components', 'models', 'report') if drop_nulls(j[s]) != t[s]]
if bad:
    for s in bad:
        print('MISMATCH', s)
        print(json.dumps(t[s], sort_keys=True))
        print(json.dumps(drop_nulls(j[s]), sort_keys=True))
    sys.exit(0)
c, m, r = t['components'], t['models'], t['report']
print('OK', list(t)[-4:] == ['outcomes', 'components', 'models', 'report'],
      list(j['components']) == ['prescriptions', 'lpr', 'hospital_drugs', 'primary_sector', 'proxy',
                                'follow_up_filter', 'availability_overrides'],
      repr(m['tweedie_powers']), repr(m['regularization']['lambda']), m['cv_folds'])
if 'proxy' in c:
    print(repr(c['proxy']['lpr_weights']['inpatient']), c['lpr']['stitch_window_hours'],
          c['prescriptions']['source_path'], c['hospital_drugs']['lookup_path'],
          r['typst']['inputs'], r['descriptive_bootstrap']['seed'], r['output_dir'])
)PY";

// A second, independent parser checks the written document, so a mistake that our reader and
// writer share cannot cancel itself out.
TEST(SectionRoundTrip, PythonReadsTheSameValues) {
  struct Case {
    std::string text;
    // The complete output, including the last line break. Any mismatch report or traceback
    // therefore fails the test.
    std::string want;
  };
  // Numbers are printed with repr to show their kind: tweedie_powers = [2] must come back as 2.0,
  // so the writer has to add the decimal point. The second output line appears only when there is
  // a proxy table, which is why the empty document has one line.
  const std::vector<Case> cases = {
      {"", "OK True True [1.2, 1.5, 1.8] 0.1 5\n"},
      {kRich,
       "OK True True [2.0] -1.0 18446744073709551615\n"
       "1.0 -4 C:\\rx\\lmdb_*.sas7bdat say \"x\" {'annual': 'annual.csv', 'love_plot': 'love.csv'} "
       "18446744073709551615 D:\\reports\n"},
  };
  for (const Case& tc : cases) {
    const PipelineConfig c = parse_ok(tc.text);
    // Both documents come from the same config. JSON writes unset keys as null and TOML leaves
    // them out, so the script drops the nulls before it compares the sections.
    EXPECT_EQ(run_python(kSectionsScript, toml_of(c), c.serialize_json()), tc.want);
  }
}

}  // namespace
}  // namespace korvane::config
