/*
 * Pins the text of the prepare and analysis manifests, what the reader accepts, and how writing
 * and annotating treat the file on disk. Tests build inputs with prepare_inputs, write a manifest
 * for a running, completed or failed outcome, then compare the raw text or read it back. Reader
 * cases start from one minimal document and change a single place in it. Environment variables are
 * shared by the whole process, so a guard object sets them and puts them back at the end of its
 * scope.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "runtime/paths.h"
#include "stage/stage_lifecycle.h"
#include "stage/stage_manifest.h"
#include "stage_test_support.h"

using namespace korvane;
using namespace korvane::stage_test;

namespace {

// Sets an environment variable for the scope of a test.
struct EnvVar {
  std::string name;
  // Empty when the variable was unset before, which the destructor must tell apart from set to an
  // empty string.
  std::optional<std::string> old;
  // A null value unsets the variable, so a test can ask for its absence whatever the machine has.
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    // Copied into a string first, because the pointer from getenv may become invalid when the
    // variable is changed.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// Neither the config file nor run_manifest.json is created here. A test that wants a completed
// manifest has to write the run manifest itself; the paths are otherwise stored as passed.
PrepareManifestInputs prepare_inputs(const fs::path& dir) {
  return {dir,
          dir / "pipeline.toml",
          std::string(64, 'a'),
          dir / "run_manifest.json",
          prepare_step_words(),
          prepare_required_analysis_inputs(),
          std::string("build"),
          std::string("default")};
}

// Leaves out the members that may be absent: config_sha256, source_mode, profile_id, error,
// execution and host. Tests also edit this text by searching for "1,", "[]" and "\"config_path\"",
// so the first match of each has to stay where it is.
const char* kMinimalPrepare = R"({
  "generated_unix_seconds": 5,
  "config_path": "/c.toml",
  "output_dir": "/out",
  "run_manifest_path": "/out/run_manifest.json",
  "forced_steps": [],
  "required_analysis_inputs": ["kvr/kvr_results"],
  "manifest_schema_version": 1,
  "orchestrator_version": "0.1.0",
  "status": "completed"
})";

// kMinimalPrepare with the member `status` replaced and `extra` members added.
std::string prepare_doc(const std::string& status, const std::string& extra = "") {
  // Both arguments are raw JSON text. A status word needs its own quotes and extra has to begin
  // with a comma, as in ", \"host\": null".
  std::string doc = kMinimalPrepare;
  auto at = doc.find("\"status\": \"completed\"");
  doc.replace(at, std::string("\"status\": \"completed\"").size(), "\"status\": " + status + extra);
  return doc;
}

}  // namespace

TEST(StageManifestFormat, WrittenTextIsPythonsIndentedLayoutWithEveryMember) {
  auto dir = fresh_dir("manifest_exact");
  // The quote and the backslash must be escaped in the output, and the trailing space must
  // survive.
  EnvVar host("HOSTNAME", "Work\"station\\1 ");
  auto inputs = prepare_inputs(dir);
  // Control characters below 0x20 are escaped, with the short form where JSON has one. 0x7f,
  // letters outside ASCII and the slash are written as they are.
  inputs.profile_id = std::string("tab\there \x01 \x1f \x7f \u00e6\u00f8\u00e5 \U0001F600 / \"q\" \\ \b\f\r\n");
  StageFailure failure{StageFailureKind::Execution, "Prepare pipeline failed: line1\nline2 \u00e6"};
  auto written = PrepareStageManifest::write(inputs, StageManifestOutcome::failed(failure), {10, 20, 30});
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, dir / "prepare_manifest.json");
  auto text = slurp(*written);
  // The Python layout made from the written file must equal that file byte for byte.
  EXPECT_EQ(python_layout(*written, dir), text);

  auto canonical_dir = fs::canonical(dir).string();
  // The generation time cannot be known beforehand, so it is cut out of the written text. It
  // starts at offset 30: 2 characters for the brace and newline, 2 for the indent, 24 for the
  // quoted name and 2 for the colon and space. It ends at the first comma. Doubled braces are
  // fmt's escape for a single one.
  std::string expected = fmt::format(R"({{
  "generated_unix_seconds": {},
  "config_sha256": "{}",
  "config_path": "{}/pipeline.toml",
  "output_dir": "{}",
  "source_mode": "build",
  "profile_id": "tab\there \u0001 \u001f {} / \"q\" \\ \b\f\r\n",
  "run_manifest_path": "{}/run_manifest.json",
  "forced_steps": [
    "population",
    "cohort_base",
    "vital",
    "cohort",
    "lpr",
    "kvr"
  ],
  "required_analysis_inputs": [
    "cohort/cohort_base",
    "kvr/kvr_results"
  ],
  "manifest_schema_version": 1,
  "orchestrator_version": "0.1.0",
  "status": "failed",
  "error": {{
    "kind": "execution",
    "message": "Prepare pipeline failed: line1\nline2 {}"
  }},
  "execution": {{
    "started_unix_seconds": 10,
    "completed_unix_seconds": 20,
    "duration_ms": 30
  }},
  "host": {{
    "hostname": "Work\"station\\1 ",
    "os": "linux",
    "arch": "x86_64"
  }}
}})",
                                     slurp(*written).substr(30, text.find(',') - 30), std::string(64, 'a'),
                                     // config path does not exist: stored as passed
                                     dir.string(), canonical_dir,
                                     "\x7f \u00e6\u00f8\u00e5 \U0001F600", dir.string(), "\u00e6");
  EXPECT_EQ(text, expected);
}

TEST(StageManifestFormat, RunningAndAnalysisManifestsMatchPython) {
  auto dir = fresh_dir("manifest_running");
  // A HOSTNAME of blanks counts as no name, and COMPUTERNAME is not used in its place, so hostname
  // is null below.
  EnvVar host("HOSTNAME", "   ");
  EnvVar computer("COMPUTERNAME", "other");
  // The start is known while a stage runs; the completion time and duration are written as null
  // instead of being left out.
  auto written = PrepareStageManifest::write(prepare_inputs(dir), StageManifestOutcome::running(), {77, {}, {}});
  ASSERT_TRUE(written);
  auto text = slurp(*written);
  EXPECT_EQ(python_layout(*written, dir), text);
  EXPECT_NE(text.find("  \"status\": \"running\",\n  \"error\": null,\n  \"execution\": {\n"
                      "    \"started_unix_seconds\": 77,\n    \"completed_unix_seconds\": null,\n"
                      "    \"duration_ms\": null\n  },\n  \"host\": {\n    \"hostname\": null,"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');

  AnalysisManifestInputs analysis{dir / "results", dir / "pipeline.toml", "d", dir, "korvane_cli", {},
                                  std::string("files"), std::nullopt, std::nullopt};
  auto a = AnalysisStageManifest::write(analysis, StageManifestOutcome::completed(), {1, 2, 3});
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir / "results"));  // created for every outcome
  auto atext = slurp(*a);
  EXPECT_EQ(python_layout(*a, dir), atext);
  EXPECT_NE(atext.find("\"command_args\": [],\n  \"prepare_manifest_path\": null,"), std::string::npos) << atext;
  auto read = AnalysisStageManifest::read(*a);
  ASSERT_TRUE(read && *read);
  // The input directory exists, so it is stored in canonical form.
  EXPECT_EQ((*read)->input_dir, fs::canonical(dir).string());
  EXPECT_EQ((*read)->source_mode, "files");
  EXPECT_FALSE((*read)->profile_id);
}

TEST(StageManifestFormat, HostNameRule) {
  // HOSTNAME decides whenever it is set, even if it is blank; COMPUTERNAME is asked when HOSTNAME
  // is unset. Blank includes the wide space U+3000. A name with other characters is kept
  // untrimmed, as " box " shows.
  struct Case {
    const char* hostname;
    const char* computername;
    std::optional<std::string> expected;
  } cases[] = {{"box", "win", "box"},     {nullptr, "win", "win"}, {" \t", "win", std::nullopt},
               {"\u3000", nullptr, std::nullopt}, {" box ", nullptr, " box "}, {nullptr, nullptr, std::nullopt}};
  for (const auto& c : cases) {
    EnvVar a("HOSTNAME", c.hostname);
    EnvVar b("COMPUTERNAME", c.computername);
    EXPECT_EQ(manifest_host_name(), c.expected) << (c.hostname ? c.hostname : "(unset)");
  }
}

TEST(StageManifestRead, MinimalDocumentReadsWithNonesAndWritesThemAsNull) {
  auto m = PrepareStageManifest::from_json(kMinimalPrepare);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->config_sha256);
  EXPECT_FALSE(m->source_mode);
  EXPECT_FALSE(m->profile_id);
  EXPECT_FALSE(m->metadata.error);
  EXPECT_FALSE(m->metadata.host);
  // A missing execution reads as a record with three empty fields, not as an absent one. That is
  // why it is written back as an object of nulls, while error and host become a plain null.
  EXPECT_EQ(m->metadata.execution, StageExecutionMetadata{});
  auto back = m->to_json();
  EXPECT_NE(back.find("\"config_sha256\": null"), std::string::npos);
  EXPECT_NE(back.find("\"error\": null,\n  \"execution\": {\n    \"started_unix_seconds\": null,\n    "
                      "\"completed_unix_seconds\": null,\n    \"duration_ms\": null\n  },\n  \"host\": null\n}"),
            std::string::npos)
      << back;
}

TEST(StageManifestRead, AcceptedAndRejectedForms) {
  // A status is a word or an object with one key. The nested records may be objects or arrays in
  // field order: error needs 2 elements and host 3, but execution may stop early, as in [5]. Null
  // is accepted for error and host and refused for execution. Unknown members may repeat, known
  // ones may not.
  struct Case {
    // 4294967296 is 2^32, one more than a u32 holds, and 18446744073709551616 is 2^64, one more
    // than a u64. Appended as a second manifest_schema_version, the first is reported as a
    // duplicate, not as out of range. The config_path case renames the key to xconfig_path, which
    // leaves the required field missing.
    std::string doc;
    const char* error;  // nullptr: reads
  } cases[] = {
      {prepare_doc("{\"failed\": null}"), nullptr},
      {prepare_doc("{\"failed\": {}}"), nullptr},
      {prepare_doc("{\"failed\": null, \"running\": null}"), "expected map with a single key"},
      {prepare_doc("{}"), "expected map with a single key"},
      {prepare_doc("2"), "invalid type: integer `2`, expected string or map"},
      {prepare_doc("\"Completed\""), "unknown variant `Completed`, expected one of `running`, `completed`, `failed`"},
      {prepare_doc("\"completed\"", ", \"error\": [\"io\", \"disk\"]"), nullptr},
      {prepare_doc("\"completed\"", ", \"error\": [\"io\"]"),
       "invalid length 1, expected struct StageFailure with 2 elements"},
      {prepare_doc("\"completed\"", ", \"error\": [\"io\", \"a\", \"b\"]"), "invalid length 3"},
      {prepare_doc("\"completed\"", ", \"error\": {\"kind\": \"IO\", \"message\": \"m\"}"), "unknown variant `IO`"},
      {prepare_doc("\"completed\"", ", \"error\": null, \"host\": null"), nullptr},
      {prepare_doc("\"completed\"", ", \"host\": [\"h\", \"linux\"]"),
       "expected struct HostMetadata with 3 elements"},
      {prepare_doc("\"completed\"", ", \"execution\": [5]"), nullptr},
      {prepare_doc("\"completed\"", ", \"execution\": null"),
       "invalid type: null, expected struct StageExecutionMetadata"},
      {prepare_doc("\"completed\"", ", \"execution\": {\"duration_ms\": 1, \"duration_ms\": 2}"),
       "duplicate field `duration_ms`"},
      {prepare_doc("\"completed\"", ", \"execution\": {\"duration_ms\": 1.0}"),
       "invalid type: floating point `1.0`, expected u64"},
      {prepare_doc("\"completed\"", ", \"execution\": {\"duration_ms\": -1}"),
       "invalid value: integer `-1`, expected u64"},
      {prepare_doc("\"completed\"", ", \"execution\": {\"duration_ms\": 18446744073709551616}"),
       "expected u64"},
      {prepare_doc("\"completed\"", ", \"status\": \"running\""), "duplicate field `status`"},
      {prepare_doc("\"completed\"", ", \"unknown\": 1, \"unknown\": 2"), nullptr},
      {prepare_doc("\"completed\"", ", \"manifest_schema_version\": 4294967296"), "duplicate field"},
      {std::string(kMinimalPrepare).replace(std::string(kMinimalPrepare).find("1,"), 1, "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(kMinimalPrepare).replace(std::string(kMinimalPrepare).find("\"config_path\""), 1, "\"x"),
       "missing field `config_path`"},
      {"[]", "invalid type: sequence, expected struct PrepareStageManifest"},
      {std::string(kMinimalPrepare) + " x", "trailing characters"},
      {"{\"a\": \"\xff\"}", "invalid UTF-8"},
      {std::string(kMinimalPrepare).replace(std::string(kMinimalPrepare).find("[]"), 2, "[1]"),
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = PrepareStageManifest::from_json(c.doc);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << c.doc << "\n" << m.error().to_string();
      continue;
    }
    ASSERT_FALSE(m) << c.doc;
    EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << c.doc << "\n" << m.error().to_string();
    // Every refusal also has to say where in the text it happened.
    EXPECT_NE(m.error().to_string().find(" at line "), std::string::npos) << m.error().to_string();
  }
  // Shows that the accepted forms also land in the right fields: the array fills kind and then
  // message, and [5] fills the start time, leaving the other two empty.
  auto failed = PrepareStageManifest::from_json(prepare_doc("{\"failed\": {}}", ", \"error\": [\"io\", \"disk\"]"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->metadata.status, StageStatus::Failed);
  EXPECT_EQ(failed->metadata.error, (StageFailure{StageFailureKind::Io, "disk"}));
  auto exec = PrepareStageManifest::from_json(prepare_doc("\"completed\"", ", \"execution\": [5]"));
  EXPECT_EQ(exec->metadata.execution, (StageExecutionMetadata{5, std::nullopt, std::nullopt}));
}

TEST(StageManifestRead, FileLevelOutcomes) {
  auto dir = fresh_dir("manifest_read");
  auto none = PrepareStageManifest::read(dir / "prepare_manifest.json");
  // A missing file is a successful read of nothing, so callers can tell no manifest from an
  // unreadable one.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A directory in place of the manifest does exist, so it must give a read error and not pass for
  // a missing file.
  fs::create_directories(dir / "as_dir" / "prepare_manifest.json");
  auto as_dir = PrepareStageManifest::read(dir / "as_dir" / "prepare_manifest.json");
  ASSERT_FALSE(as_dir);
  EXPECT_TRUE(as_dir.error().to_string().starts_with("Failed to read manifest " +
                                                     (dir / "as_dir" / "prepare_manifest.json").string() + ": "));

  spit(dir / "bad" / "prepare_manifest.json", "{\"generated_unix_seconds\": 1,");
  auto bad = PrepareStageManifest::read(dir / "bad" / "prepare_manifest.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("Failed to parse manifest " +
                                                  (dir / "bad" / "prepare_manifest.json").string() + ": "))
      << bad.error().to_string();
}

TEST(StageManifestWrite, CompletedNeedsTheRunManifestAndNeverCreatesTheDirectory) {
  auto dir = fresh_dir("manifest_completed");
  auto inputs = prepare_inputs(dir);
  // A running manifest needs no run manifest on disk, since that file is expected to exist by
  // completion.
  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::running(), {1, {}, {}}));
  auto running_text = slurp(dir / "prepare_manifest.json");
  // The running manifest stores the not-yet-existing run manifest path as passed.
  EXPECT_NE(running_text.find("\"run_manifest_path\": \"" + (dir / "run_manifest.json").string() + "\""),
            std::string::npos);

  auto refused = PrepareStageManifest::write(inputs, StageManifestOutcome::completed(), {1, 2, 3});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Expected prepare run manifest not found: " + (dir / "run_manifest.json").string());
  // The refused write must leave the running manifest untouched.
  EXPECT_EQ(slurp(dir / "prepare_manifest.json"), running_text);

  auto elsewhere = prepare_inputs(dir / "missing");
  // Points at a run manifest that is about to exist, so the missing output directory is the one
  // thing that can fail.
  elsewhere.run_manifest_path = dir / "run_manifest.json";
  spit(dir / "run_manifest.json", "{}");
  auto no_dir = PrepareStageManifest::write(elsewhere, StageManifestOutcome::completed(), {1, 2, 3});
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().to_string().starts_with("Failed to write manifest " +
                                                     (dir / "missing" / "prepare_manifest.json").string()));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::completed(), {1, 2, 3}));
  auto read = PrepareStageManifest::read(dir / "prepare_manifest.json");
  ASSERT_TRUE(read && *read);
  // Now that the file exists, its canonical path is stored in place of the text that was passed.
  EXPECT_EQ((*read)->run_manifest_path, fs::canonical(dir / "run_manifest.json").string());
  EXPECT_EQ((*read)->metadata.status, StageStatus::Completed);

  // The parent of the output directory is a regular file, so creating the directory must fail. A
  // running outcome is used because a completed one does not try to create it.
  auto blocked = prepare_inputs(dir / "file" / "sub");
  spit(dir / "file", "x");
  auto not_created = PrepareStageManifest::write(blocked, StageManifestOutcome::running(), {});
  ASSERT_FALSE(not_created);
  EXPECT_TRUE(not_created.error().to_string().starts_with("Failed to create prepare output directory: "));
  // No temporary files are left behind by any of these writes.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST(StageManifestAnnotate, SetsDurationAndCompletionOnce) {
  auto dir = fresh_dir("annotate");
  // Annotating a directory without a manifest succeeds and must not create one.
  ASSERT_TRUE(annotate_prepare_manifest(dir, 5));
  EXPECT_FALSE(fs::exists(dir / "prepare_manifest.json"));

  auto inputs = prepare_inputs(dir);
  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::running(), {3, {}, {}}));
  ASSERT_TRUE(annotate_prepare_manifest(dir, 1234));
  auto m = **PrepareStageManifest::read(dir / "prepare_manifest.json");
  // The manifest is still running, so the duration is set and the completion time stays empty.
  EXPECT_EQ(m.metadata.execution, (StageExecutionMetadata{3, std::nullopt, 1234}));

  // A failed manifest without a completion time: annotating has to fill it in and replace the
  // duration 9 with 50.
  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::failed({StageFailureKind::Io, "x"}),
                                          {3, std::nullopt, 9}));
  // An unknown member does not survive the rewrite.
  auto text = slurp(dir / "prepare_manifest.json");
  // Position 1 is just after the opening brace, so the text stays valid JSON.
  text.insert(1, "\n  \"extra\": true,");
  spit(dir / "prepare_manifest.json", text);
  // Taken before the call to give a lower bound for the completion time, which comes from the
  // clock.
  auto before = unix_seconds_now();
  ASSERT_TRUE(annotate_prepare_manifest(dir, 50));
  m = **PrepareStageManifest::read(dir / "prepare_manifest.json");
  ASSERT_TRUE(m.metadata.execution.completed_unix_seconds);
  auto completed = *m.metadata.execution.completed_unix_seconds;
  EXPECT_GE(completed, before);
  EXPECT_EQ(m.metadata.execution.duration_ms, 50u);
  EXPECT_EQ(m.metadata.error, (StageFailure{StageFailureKind::Io, "x"}));
  EXPECT_EQ(slurp(dir / "prepare_manifest.json").find("extra"), std::string::npos);

  // One more than a 64-bit field can hold. DurationMs has to be wider than 64 bits for this, or
  // the sum would wrap to 0. The stored duration is capped at the largest value.
  DurationMs huge = static_cast<DurationMs>(std::numeric_limits<std::uint64_t>::max()) + 1;
  ASSERT_TRUE(annotate_prepare_manifest(dir, huge));
  m = **PrepareStageManifest::read(dir / "prepare_manifest.json");
  EXPECT_EQ(m.metadata.execution.duration_ms, std::numeric_limits<std::uint64_t>::max());
  // A completion time that is already set is kept when the manifest is annotated again.
  EXPECT_EQ(m.metadata.execution.completed_unix_seconds, completed);

  // Unlike a missing manifest, one that does not parse is an error.
  spit(dir / "analysis_manifest.json", "not json");
  auto broken = annotate_analysis_manifest(dir, 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("Failed to parse manifest "));
}

TEST(StageManifestPaths, CanonicalTextAndMissingArtifacts) {
  auto dir = fresh_dir("paths");
  fs::create_directories(dir / "a");
  EXPECT_EQ(canonical_path_text(dir / "a" / ".." / "a"), fs::canonical(dir / "a").string());
  // A path that cannot be resolved comes back as it was passed and is not made absolute.
  EXPECT_EQ(canonical_path_text("relative/not/there"), "relative/not/there");

  spit(dir / "cohort" / "cohort_base.arrow", "");
  spit(dir / "cohort" / "cohort_censoring.parquet", "");
  fs::create_directories(dir / "lpr" / "lpr_unified_episodes");
  spit(dir / "kvr" / "kvr_results.csv", "");
  spit(dir / "x.parquet", "");
  // A name without an extension is met by a .parquet or .arrow file or by a directory of that
  // name, but not by a .csv, so "kvr/kvr_results" is missing. A name with an extension is looked
  // up as written, so "kvr/kvr_results.csv" is found and "y.arrow" is not. The missing names keep
  // the order of the request.
  EXPECT_EQ(missing_prepare_artifacts(dir, {"cohort/cohort_base", "cohort/cohort_censoring", "lpr/lpr_unified_episodes",
                                            "kvr/kvr_results", "kvr/kvr_results.csv", "x", "x.parquet", "y.arrow"}),
            (std::vector<std::string>{"kvr/kvr_results", "y.arrow"}));
}
