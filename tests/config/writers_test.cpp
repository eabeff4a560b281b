/*
 * Tests the TOML and JSON writers, from single numbers and strings up to whole configurations. Two
 * sample configurations drive the larger tests: a bare one, and a rich one with most sections set
 * to values that are hard to write. TOML output is read back by the project's own reader and must
 * give an equal configuration. Python then reads the TOML and JSON forms and compares them, as the
 * two differ in one rule: TOML leaves unset values out, while JSON writes them as null.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "config/json_writer.h"
#include "config/pipeline_config.h"
#include "config/toml_writer.h"

namespace korvane::config {
namespace {

std::string toml_of(const PipelineConfig& c) {
  auto r = c.serialize_toml();
  // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
  // empty text goes on to the caller's own comparison.
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// The text of one table of a rendered document: from its header line to the
// empty line that ends it.
std::string table_text(const std::string& doc, const std::string& header) {
  // The newline after the header makes the match exact at its end, so "[cohort]" does not stop at
  // "[cohort.bef]".
  auto start = doc.find(header + "\n");
  if (start == std::string::npos) return "<absent>";
  auto end = doc.find("\n\n", start);
  // Adding 1 keeps the newline that ends the last key line and drops the empty line after it. The
  // last table has no empty line behind it and runs to the end of the document.
  return doc.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
}

PipelineConfig bare() {
  PipelineConfig c;
  c.study = StudyConfig{};
  return c;
}

TEST(TomlWriter, BareConfigurationHasRootStudyCohortMissingnessThenSections) {
  const std::string doc = toml_of(bare());
  // The optional study keys are unset and leave no line at all, and neither do the absent pipeline
  // and analysis sections.
  const std::string expected_head =
      "base_paths = []\n"
      "\n"
      "[study]\n"
      "name = \"tamsel\"\n"
      "price_year = 2015\n"
      "discount_rate = 0.03\n"
      "\n"
      "[cohort]\n"
      "exposure_definition = \"primary\"\n"
      "severity_threshold = \"moderate\"\n"
      "age_at_dx_min = 0\n"
      "age_at_dx_max = 5\n"
      "baseline_years = 5\n"
      "require_full_baseline = true\n"
      "\n"
      "[missingness]\n"
      "parent_missing_strategy = \"category\"\n"
      "covariate_missing_strategy = \"indicator\"\n"
      "allow_partial_history = true\n"
      "coverage_gaps = \"flag_only\"\n"
      "municipal_services_available_from = 2005\n"
      "\n"
      "[outcomes]\n";
  EXPECT_EQ(doc.substr(0, expected_head.size()), expected_head);
  EXPECT_EQ(doc.back(), '\n');
  // Together with the check above, this fixes the end of the document at exactly one newline.
  EXPECT_NE(doc.substr(doc.size() - 2), "\n\n");
  // Order of the later sections, and the components table with its empty list.
  auto o = doc.find("[outcomes]"), c = doc.find("[components]"), m = doc.find("[models]"), r = doc.find("[report]");
  EXPECT_TRUE(o < c && c < m && m < r) << doc;
  EXPECT_EQ(table_text(doc, "[components]"), "[components]\nfollow_up_filter = false\navailability_overrides = []\n");
}

TEST(TomlWriter, SectionsAndLayoutRules) {
  PipelineConfig c = bare();
  c.base_path = "C:\\raw";
  c.base_paths = {"a", "b"};
  c.pipeline = PipelineRunConfig{};
  c.pipeline->progress = false;
  c.orchestrator = OrchestratorConfig{};
  c.analysis = AnalysisConfig{};
  c.analysis->lpr_episode_weight = 1.0;
  c.analysis->lpr_contact_weight = std::nan("");
  c.analysis->log_level = "info";
  // The seed has a value by default, so it must be reset to show that an unset key is left out of
  // [analysis.lca].
  c.analysis->lca.seed.reset();
  c.cohort.bef = BefConfig{};
  c.cohort.bef->source_path = "data/bef*.parquet";
  c.cohort.bef->source_format = SourceFormat::Parquet;
  c.cohort.dod = DodConfig{};
  const std::string doc = toml_of(c);

  // Root keys must come before the first table header, since a TOML key belongs to the header
  // above it. This cut takes the text up to the first empty line.
  EXPECT_EQ(doc.substr(0, doc.find("\n\n") + 1),
            "base_path = 'C:\\raw'\n"
            "base_paths = [\n"
            "    \"a\",\n"
            "    \"b\",\n"
            "]\n");
  // progress is written although it is false, because it is set; log_level is unset and has no
  // line.
  EXPECT_EQ(table_text(doc, "[pipeline]"),
            "[pipeline]\nsteps = []\nresume_from_manifest = true\nforce_steps = []\nprogress = false\n"
            "cohort_source = \"build\"\n");
  // A section that exists with nothing set still gets its header, which keeps it distinct from an
  // absent section when read back.
  EXPECT_EQ(table_text(doc, "[orchestrator]"), "[orchestrator]\n");
  EXPECT_EQ(table_text(doc, "[analysis]"),
            "[analysis]\nmatch_ratios = []\ndiscount_rates = []\nlpr_episode_weight = 1.0\n"
            "lpr_contact_weight = nan\nlog_level = \"info\"\n");
  // Subtables directly follow their parent's own keys and come before the next main section.
  EXPECT_LT(doc.find("[analysis.table1]"), doc.find("[analysis.lca]"));
  EXPECT_LT(doc.find("[analysis.lca]"), doc.find("[study]"));
  EXPECT_EQ(table_text(doc, "[analysis.lca]"),
            "[analysis.lca]\nenabled = true\nk_min = 2\nk_max = 6\nmax_iter = 500\ntol = 0.000001\n"
            "n_restarts = 50\nll_replication_target = 20\nassignment_cutoff = 0.7\n");
  EXPECT_EQ(table_text(doc, "[cohort.bef]"),
            "[cohort.bef]\nsource_path = \"data/bef*.parquet\"\nsource_format = \"parquet\"\n"
            "snapshot_overlap_qc = false\nparallel_snapshots = true\n");
  // A register that is present writes its source_path even when that is empty, whereas an unset
  // register, like vnds below, has no table.
  EXPECT_EQ(table_text(doc, "[cohort.dod]"), "[cohort.dod]\nsource_path = \"\"\nsource_format = \"sas7bdat\"\n");
  EXPECT_EQ(table_text(doc, "[cohort.vnds]"), "<absent>");
  EXPECT_LT(doc.find("[cohort.bef]"), doc.find("[cohort.dod]"));
  EXPECT_LT(doc.find("[cohort.dod]"), doc.find("[missingness]"));
}

TEST(TomlWriter, Floats) {
  struct Case {
    double value;
    const char* text;
  };
  // Values are written without an exponent, so 1e20 takes 21 digits. Whole numbers get ".0",
  // without which a reader would take them for integers. The sign of zero is kept and the sign of
  // a NaN is not.
  for (const Case& c : {Case{0.03, "0.03"}, Case{0.000001, "0.000001"}, Case{0.7, "0.7"}, Case{10, "10.0"},
                        Case{1e20, "100000000000000000000.0"}, Case{0.0, "0.0"}, Case{-0.0, "-0.0"},
                        Case{std::numeric_limits<double>::infinity(), "inf"},
                        Case{-std::numeric_limits<double>::infinity(), "-inf"}, Case{-std::nan(""), "nan"},
                        Case{123.25, "123.25"}}) {
    EXPECT_EQ(toml_float(c.value), c.text) << c.value;
  }
}

TEST(TomlWriter, StringStyles) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The style depends on what the text contains. A backslash or double quote moves it to single
  // quotes, which need no escapes; a newline, or quotes that clash with the delimiter, calls for a
  // triple-quoted form. Control characters other than a tab or newline force escapes and so double
  // quotes.
  for (const Case& c : {
           Case{"plain", "\"plain\""},
           Case{"tab\there", "\"tab\\there\""},
           Case{"it's", "\"it's\""},
           Case{"C:\\data\\raw", "'C:\\data\\raw'"},
           Case{"say \"hi\"", "'say \"hi\"'"},
           Case{"it's \"x\"", "\"\"\"it's \"x\"\"\"\""},
           Case{"line1\nline2", "\"\"\"\nline1\nline2\"\"\""},
           Case{"it's C:\\x", "'''it's C:\\x'''"},
           Case{"a\\b\nc", "'''\na\\b\nc'''"},
           Case{"bell\x01", "\"bell\\u0001\""},
           Case{"del\x7f", "\"del\\u007F\""},
           Case{"cr\r", "\"cr\\r\""},
           Case{"a\\'''b\n\x01", "\"\"\"\na\\\\'''b\n\\u0001\"\"\""},
       }) {
    EXPECT_EQ(toml_string(c.text), c.written) << c.text;
  }
}

TEST(TomlWriter, DocumentTablesWithoutKeyLines) {
  TomlDocWriter doc;
  auto a = doc.open_table(doc.root(), "a");
  auto b = doc.open_table(a, "b");
  doc.write_int(b, "x", 1);
  doc.open_table(doc.root(), "empty");
  auto list = doc.open_table(doc.root(), "list");
  doc.open_array_table(list, "item");
  // A table holding just subtables prints no header of its own, as [a.b] already implies a. An
  // empty table has nothing to imply it and keeps its header, and so does an empty array table
  // entry.
  EXPECT_EQ(doc.render(), "[a.b]\nx = 1\n\n[empty]\n\n[[list.item]]\n");
}

TEST(JsonWriter, LayoutNullsAndNumbers) {
  JsonWriter j;
  j.begin_object();
  j.member("empty", std::vector<std::string>{});
  j.member("one", std::vector<std::string>{"a"});
  // An unset optional is written as null here, where the TOML writer would leave out the key.
  j.member("unset", std::optional<bool>{});
  // Small numbers switch to an exponent between 0.00001, written in full, and 0.000001, written as
  // 1e-6. Large ones such as 1e16 get an exponent with a plus sign.
  j.member("tol", 0.000001);
  j.member("rate", 0.03);
  j.member("year", std::int32_t{2015});
  j.member("whole", 1.0);
  j.member("big", 1e16);
  j.member("bigger", 2.5e20);
  j.member("small", 0.00001);
  j.member("tiny", 0.00000015);
  // JSON has no NaN, so the value becomes null.
  j.member("nan", std::nan(""));
  // Quotes, backslashes, the newline and \x01 are escaped; \x7f and the UTF-8 bytes of é pass
  // through unchanged.
  j.member("text", std::string("a\"b\\c\nd\x01\x7f\xc3\xa9"));
  // A nested object needs its key first, then its own begin and end calls.
  j.key("nested");
  j.begin_object();
  j.end_object();
  j.end_object();
  EXPECT_EQ(j.text(),
            "{\n"
            "  \"empty\": [],\n"
            "  \"one\": [\n"
            "    \"a\"\n"
            "  ],\n"
            "  \"unset\": null,\n"
            "  \"tol\": 1e-6,\n"
            "  \"rate\": 0.03,\n"
            "  \"year\": 2015,\n"
            "  \"whole\": 1.0,\n"
            "  \"big\": 1e+16,\n"
            "  \"bigger\": 2.5e+20,\n"
            "  \"small\": 0.00001,\n"
            "  \"tiny\": 1.5e-7,\n"
            "  \"nan\": null,\n"
            "  \"text\": \"a\\\"b\\\\c\\nd\\u0001\x7f\xc3\xa9\",\n"
            "  \"nested\": {}\n"
            "}");
}

TEST(JsonWriter, EveryMemberIsPresent) {
  const std::string json = bare().serialize_json();
  const std::string head =
      "{\n"
      "  \"base_path\": null,\n"
      "  \"base_paths\": [],\n"
      "  \"pipeline\": null,\n"
      "  \"orchestrator\": null,\n"
      "  \"analysis\": null,\n"
      "  \"study\": {\n"
      "    \"name\": \"tamsel\",\n"
      "    \"price_year\": 2015,\n"
      "    \"discount_rate\": 0.03,\n"
      "    \"data_start_year\": null,\n";
  EXPECT_EQ(json.substr(0, head.size()), head);
  // The two-space indent places the match at the top level of the document.
  EXPECT_NE(json.find("  \"population_files\": null,\n"), std::string::npos);
  // mfr closes the cohort object, so this also checks the closing brace and the section that
  // follows it.
  EXPECT_NE(json.find("    \"mfr\": null\n  },\n  \"missingness\""), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  PipelineConfig c = bare();
  c.orchestrator = OrchestratorConfig{};
  // A section that is present but empty becomes an object of nulls, which differs from the plain
  // null of an absent section.
  EXPECT_NE(c.serialize_json().find("\"orchestrator\": {\n    \"resume_prepare_stage\": null,\n"
                                    "    \"resume_analysis_stage\": null\n  },"),
            std::string::npos);
}

// A configuration with every section and record set and awkward values.
PipelineConfig rich() {
  PipelineConfig c;
  c.base_path = "C:\\raw\\quarn";
  // An empty entry and one with both kinds of quotes make the string styles matter inside an array
  // as well.
  c.base_paths = {"/data/raw/quarn", "", "it's \"odd\""};
  c.pipeline = PipelineRunConfig{{"population", "kvr"}, false, {"all:force"}, true, "debug", CohortSource::Files};
  c.orchestrator = OrchestratorConfig{false, std::nullopt};
  AnalysisConfig a;
  a.input_dir = "in";
  a.output_dir = "out\\dir";
  a.disclosure_min_cell = 5;
  a.run_disclosure_check = true;
  // Written as a subtraction because 2147483648 does not fit an int; the result is the smallest
  // 32-bit value.
  a.min_year = -2147483647 - 1;
  // The second ratio is 2^64 - 1, which a reader limited to signed 64-bit integers could not take
  // back.
  a.match_ratios = {1, 18446744073709551615ull};
  a.bootstrap_seed = 7;
  // The values cover a very small number, a very large one and a negative zero. NaN must stay out
  // of this configuration, since it never equals itself and the round trip compares with ==.
  a.discount_rates = {0.03, 1e-7, 1e20, -0.0};
  a.tariff_profile = "line\nfeed";
  a.primary_service_weight = 2.5;
  a.table1.reference_group = "case";
  a.table1.continuous_columns = {};
  a.log_file = "log.txt";
  a.lca.tol = 1e-9;
  a.lca.seed = 18446744073709551615ull;
  c.analysis = a;
  c.study.data_min_age = -1;
  c.study.followup_end_year = 2026;
  PopulationFilesConfig p;
  p.base_source = PopulationBaseSource::Disabled;
  p.population2 = "pop2.parquet";
  p.public_stats_year = 2020;
  p.universe_populations = {"pop1", "pop3"};
  p.include_relation_ids = true;
  c.population_files = p;
  c.cohort.age_at_dx_max = 255;
  c.cohort.bef = BefConfig{"bef*.sas7bdat", SourceFormat::Sas7bdat, "2020-01-01", true, false};
  c.cohort.vnds = VndsConfig::created_default();
  c.cohort.vnds->source_path = "vnds.csv";
  c.cohort.vnds->source_format = SourceFormat::Csv;
  c.cohort.dod = DodConfig{{"dod.parquet", SourceFormat::Parquet}};
  c.cohort.dodsaars = DodsaarsConfig{{"a", SourceFormat::Csv}};
  c.cohort.dodsaasg = DodsaasgConfig{{"b", SourceFormat::Sas7bdat}};
  c.cohort.akm = BackgroundRegisterConfig{{"akm", SourceFormat::Sas7bdat}};
  c.cohort.uddf = BackgroundRegisterConfig{{"uddf", SourceFormat::Sas7bdat}};
  c.cohort.mfr = BackgroundRegisterConfig{{"mfr.csv", SourceFormat::Parquet}};
  c.missingness.municipal_services_available_from = -1;
  c.outcomes.winsorize.enabled = true;
  // The reference points into c, so the assignments below change the configuration itself.
  auto& lpr = c.components.lpr_or_insert_default();
  lpr.lpr2_admissions_path = "lpr_adm*.sas7bdat";
  lpr.lpr3_diagnose_path = "diagnose.parquet";
  lpr.acute_codes = {"A"};
  lpr.stitch_window_hours = -4;
  lpr.elective_threshold = 0.25;
  c.components.availability_overrides = {{"lpr", "contacts", 2000, 2010}, {"lmdb", "dispenses", 1995, 2024}};
  c.models.cluster = "";
  c.report.output_dir = "reports";
  c.report.formats = {ReportFormat::Md};
  return c;
}

// Optional keys whose absent value is not "unset" (table1 reference_group,
// lca seed, municipal_services_available_from, models cluster) come back
// with that value when written unset; the configurations here set them.
TEST(TomlWriter, RoundTripsToTheSameConfiguration) {
  for (const PipelineConfig& c : {bare(), PipelineConfig{}, rich()}) {
    const std::string doc = toml_of(c);
    auto back = PipelineConfig::from_toml_str(doc);
    ASSERT_TRUE(back) << back.error().message() << "\n" << doc;
    EXPECT_EQ(*back, c) << doc;
    // Writing again must give the same text. This catches what == cannot see, such as -0.0 coming
    // back as 0.0.
    EXPECT_EQ(toml_of(*back), doc);
  }
}

// The writers print each table's keys in the order its reader declares them.
TEST(TomlWriter, KeyOrderFollowsTheReaders) {
  const std::string doc = toml_of(rich());
  // Collects the keys of one printed table, skipping the header line. Array items are indented and
  // closing brackets have no " = ", so neither is taken for a key.
  auto keys_of = [&](const std::string& header) {
    std::vector<std::string> keys;
    std::string table = table_text(doc, header);
    std::size_t pos = table.find('\n') + 1;
    while (pos < table.size()) {
      auto end = table.find('\n', pos);
      std::string line = table.substr(pos, end - pos);
      auto eq = line.find(" = ");
      if (eq != std::string::npos && line[0] != ' ') keys.push_back(line.substr(0, eq));
      pos = end + 1;
    }
    return keys;
  };
  // Checks that the written keys are a subsequence of the reader's keys, since unset ones may be
  // missing. With spec a, b, c the list a, c reaches 2 and passes; c, a stops at 1 and fails, as
  // does a key the spec does not know.
  auto in_spec_order = [](const std::vector<std::string>& written, const std::vector<std::string>& spec) {
    std::size_t i = 0;
    for (const auto& k : spec)
      if (i < written.size() && written[i] == k) ++i;
    return i == written.size();
  };
  struct Case {
    const char* header;
    std::vector<std::string> spec;
  };
  for (const Case& c : {Case{"[pipeline]", pipeline_run_spec().key_names()},
                        Case{"[orchestrator]", orchestrator_spec().key_names()},
                        Case{"[analysis]", analysis_spec().key_names()},
                        Case{"[analysis.table1]", table1_spec().key_names()},
                        Case{"[analysis.lca]", lca_spec().key_names()}, Case{"[study]", study_spec().key_names()},
                        Case{"[population_files]", population_files_spec().key_names()},
                        Case{"[cohort]", cohort_spec().key_names()}, Case{"[cohort.bef]", bef_spec().key_names()},
                        Case{"[cohort.vnds]", vnds_spec().key_names()}, Case{"[cohort.dod]", dod_spec().key_names()},
                        Case{"[missingness]", missingness_spec().key_names()}}) {
    const auto written = keys_of(c.header);
    EXPECT_FALSE(written.empty()) << c.header;
    EXPECT_TRUE(in_spec_order(written, c.spec)) << c.header;
  }
  // The order check accepts a shorter list, so these counts make sure that no key was lost.
  EXPECT_EQ(keys_of("[study]").size(), 7u);
  // Nine is the eight keys printed earlier for an [analysis.lca] without a seed, plus the seed.
  EXPECT_EQ(keys_of("[analysis.lca]").size(), 9u);
}

std::string run_python(const std::string& script, const std::string& toml_text, const std::string& json_text) {
  const std::string dir = KORVANE_BINARY_DIR;
  const std::string toml_path = dir + "/writer_check.toml", json_path = dir + "/writer_check.json",
                    py_path = dir + "/writer_check.py";
  // Binary mode keeps the bytes as the writers made them. The temporary streams close at once, so
  // Python finds complete files.
  std::ofstream(toml_path, std::ios::binary) << toml_text;
  std::ofstream(json_path, std::ios::binary) << json_text;
  std::ofstream(py_path) << script;
  const std::string cmd = "/usr/bin/python3 " + py_path + " " + toml_path + " " + json_path + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  // This text lacks the "OK " prefix the caller looks for, so a failed start shows up as a test
  // failure.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Python's own readers parse both documents; the TOML document, with its
// omitted keys restored as nulls, must equal the JSON document.
const char* kCompareScript = R"PY(
import json, sys, tomllib
with open(sys.argv[1], 'rb') as f:
    t = tomllib.load(f)
with open(sys.argv[2], 'rb') as f:
    raw = f.read()
j = json.loads(raw)
def drop_nulls(v):
    if isinstance(v, dict):
        return {k: drop_nulls(x) for k, x in v.items() if x is not None}
    if isinstance(v, list):
        return [drop_nulls(x) for x in v]
    return v
jt = drop_nulls(j)
if jt != t:
    print('MISMATCH')
    print(json.dumps(t, sort_keys=True))
    print(json.dumps(jt, sort_keys=True))
else:
    print('OK', j['study']['discount_rate'], t['study']['price_year'], j['cohort']['age_at_dx_max'])
)PY";

TEST(Writers, PythonReadsBothDocumentsToTheSameValues) {
  for (const PipelineConfig& c : {bare(), rich()}) {
    const std::string out = run_python(kCompareScript, toml_of(c), c.serialize_json());
    // Checked first so that a mismatch prints Python's full output, including both documents.
    EXPECT_EQ(out.substr(0, 3), "OK ") << out;
    // The numbers show that real values were read: the last one is 5 for the bare configuration
    // and 255 for the rich one.
    EXPECT_EQ(out, "OK 0.03 2015 " + std::to_string(c.cohort.age_at_dx_max) + "\n");
  }
}

}  // namespace
}  // namespace korvane::config
