/*
 * Runs the manifest inspect and diff commands through the command-line entry point and compares
 * their output with exact text. Some inputs are hand-written JSON, others are manifests produced
 * by PrepareStageManifest::write, so the commands are also held to the format the stages really
 * write. Python's json module supplies the expected layout for inspect. The failure cases pin
 * which step is reported: reading, parsing or creating the output directory.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cli/manifest_commands.h"
#include "cli/run_command.h"
#include "stage/stage_lifecycle.h"
#include "stage/stage_manifest.h"
#include "stage_test_support.h"

using namespace korvane;
using namespace korvane::stage_test;

namespace {

struct Ran {
  Status status;
  std::string out;
};

// Text sent to err is dropped; a failure is judged by the returned status. The output is copied
// once the command has finished.
Ran run(cli::CliCommand command) {
  std::ostringstream out, err;
  Ran r{cli::run_command(cli::Cli{0, 0, std::move(command)}, out, err), ""};
  r.out = out.str();
  return r;
}

// Both texts must be valid JSON, because the parse results are dereferenced unchecked. "$" is the
// root that each reported path starts from.
std::vector<std::string> diff(const std::string& left, const std::string& right) {
  std::vector<std::string> lines;
  cli::diff_json_values("$", *json::parse(left), *json::parse(right), lines);
  return lines;
}

}  // namespace

TEST(ManifestInspect, PrintsSortedMembersAsPythonWould) {
  auto dir = fresh_dir("inspect");
  // Mixes nested and empty containers, a null, escapes, a dotted key, a repeated key and numbers
  // at the edge of what a double or an integer can hold, all in unsorted order.
  std::string doc = R"({"z": {"b": [3, {"y": 1, "x": null}], "a": "\u00e6\t"}, "a.b": 1.5e300, "m": [], "e": {},
                        "k": -4, "big": 18446744073709551616, "d": 1.0, "k": 5})";
  spit(dir / "prepare_manifest.json", doc);
  auto r = run(cli::CommonManifestInspectArgs{dir, cli::ManifestStage::Prepare, std::nullopt});
  ASSERT_TRUE(r.status) << r.status.error().to_string();
  auto python = run_python(fmt::format("import json,sys\n"
                                       "d = json.load(open('{}'))\n"
                                       "sys.stdout.buffer.write((json.dumps(d, indent=2, sort_keys=True, "
                                       "ensure_ascii=False) + '\\n').encode())\n",
                                       (dir / "prepare_manifest.json").string()),
                           dir);
  // Python writes the double 1.5e300 as 1.5e+300 and 18446744073709551616 as an integer.
  auto expected = python;
  // If Python's output lacked this text, find would return npos and replace would throw, so a
  // changed Python format cannot slip through.
  expected.replace(expected.find("1.5e+300"), 8, "1.5e300");
  expected.replace(expected.find("18446744073709551616"), 20, "1.8446744073709552e19");
  EXPECT_EQ(r.out, expected);
  EXPECT_NE(r.out.find("  \"k\": 5,\n"), std::string::npos);  // a repeated key keeps its last value

  // The analysis manifest of a directory that has none.
  auto missing = run(cli::CommonManifestInspectArgs{dir, cli::ManifestStage::Analysis, std::nullopt});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().to_string().starts_with("failed to read manifest " +
                                                            (dir / "analysis_manifest.json").string() + ": "));
  // A byte that is not valid UTF-8 already counts as a read failure. The parse message is kept for
  // text that could be read, as in the next case.
  spit(dir / "bad" / "analysis_manifest.json", "{\"a\": \xff}");
  auto bad = run(cli::CommonManifestInspectArgs{dir / "bad", cli::ManifestStage::Analysis, std::nullopt});
  ASSERT_FALSE(bad.status);
  EXPECT_TRUE(bad.status.error().to_string().starts_with("failed to read manifest ")) << bad.status.error().to_string();
  spit(dir / "bad" / "analysis_manifest.json", "{\"a\": }");
  bad = run(cli::CommonManifestInspectArgs{dir / "bad", cli::ManifestStage::Analysis, std::nullopt});
  ASSERT_FALSE(bad.status);
  // In {"a": } the closing brace is the seventh character, where a value should begin.
  EXPECT_EQ(bad.status.error().to_string(), "failed to parse manifest " + (dir / "bad" / "analysis_manifest.json").string() +
                                                ": expected value at line 1 column 7");
}

TEST(ManifestInspect, WritesAWrittenManifestToAFile) {
  auto dir = fresh_dir("inspect_output");
  PrepareManifestInputs inputs{dir,  dir / "c.toml", "abc", dir / "run_manifest.json", prepare_step_words(),
                               {},   std::nullopt,   std::string("p")};
  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::running(), {1, {}, {}}));
  // Neither views nor deep exists yet, so the command has to create both.
  auto target = dir / "views" / "deep" / "prepare.json";
  auto r = run(cli::CommonManifestInspectArgs{dir, cli::ManifestStage::Prepare, target});
  ASSERT_TRUE(r.status) << r.status.error().to_string();
  EXPECT_TRUE(r.out.empty());
  auto text = slurp(target);
  // The file ends at the brace, whereas the same view sent to the output stream ends with a
  // newline.
  EXPECT_EQ(text.back(), '}');
  // config_path comes first because inspect sorts the members; the manifest on disk begins with
  // generated_unix_seconds. The execution members below are sorted too.
  EXPECT_TRUE(text.starts_with("{\n  \"config_path\": "));
  EXPECT_NE(text.find("\"execution\": {\n    \"completed_unix_seconds\": null,\n    \"duration_ms\": null,\n"
                      "    \"started_unix_seconds\": 1\n  },"),
            std::string::npos)
      << text;
}

TEST(ManifestDiff, LinesInTraversalOrder) {
  struct Case {
    const char* left;
    const char* right;
    std::vector<std::string> lines;
  } cases[] = {
      {R"({"a": 1, "b": [1, 2]})", R"({"a": 2, "b": [1], "c": null})",
       {"$.a: left=1 right=2", "$.b[1]: removed (left=2)", "$.c: added (right=null)"}},
      {"1", "1.0", {"$: left=1 right=1.0"}},
      {"[1, {\"b\": 2, \"a\": [true]}]", "{\"x\": \"y\"}",
       {"$: left=[1,{\"a\":[true],\"b\":2}] right={\"x\":\"y\"}"}},
      {R"({"a.b": 1, "a": {"b": 1}})", R"({"a.b": 2, "a": {"b": 3}})", {"$.a.b: left=1 right=3", "$.a.b: left=1 right=2"}},
      {"[0, 1]", "[1, 0, 1]", {"$[0]: left=0 right=1", "$[1]: left=1 right=0", "$[2]: added (right=1)"}},
      {"{\"s\": \"a\\nb\"}", "{\"s\": \"a\\u000ab\"}", {}},
      {"{\"n\": -1}", "{\"n\": 18446744073709551615}", {"$.n: left=-1 right=18446744073709551615"}},
      {"[]", "{}", {"$: left=[] right={}"}},
      {"{}", "{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff(c.left, c.right), c.lines) << c.left << " vs " << c.right;
}

TEST(ManifestDiff, ComparesWrittenManifestsAndReportsFilesInOrder) {
  auto dir = fresh_dir("diff");
  PrepareManifestInputs inputs{dir / "a", dir / "c.toml", "abc", dir / "a" / "run_manifest.json",
                               prepare_step_words(), {},  std::string("build"), std::string("p")};
  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::running(), {1, {}, {}}));
  // The same inputs are reused, so the two manifests differ in the members set here and in those
  // that follow from the outcome and its times.
  inputs.output_dir = dir / "b";
  inputs.run_manifest_path = dir / "b" / "run_manifest.json";
  inputs.profile_id = "q";
  ASSERT_TRUE(PrepareStageManifest::write(inputs, StageManifestOutcome::failed({StageFailureKind::Io, "disk"}),
                                          {1, 5, 9}));
  auto left = dir / "a" / "prepare_manifest.json";
  auto right = dir / "b" / "prepare_manifest.json";

  auto same = run(cli::CommonManifestDiffArgs{left, left, std::nullopt});
  ASSERT_TRUE(same.status);
  EXPECT_EQ(same.out, "No differences.\n");

  auto out = dir / "new" / "diff.txt";
  auto r = run(cli::CommonManifestDiffArgs{left, right, out});
  ASSERT_TRUE(r.status) << r.status.error().to_string();
  auto text = slurp(out);
  // The first dereference unwraps the read result, the second the optional that is empty when
  // there is no file.
  auto lm = **PrepareStageManifest::read(left);
  auto rm = **PrepareStageManifest::read(right);
  std::string expected = "$.error: left=null right={\"kind\":\"io\",\"message\":\"disk\"}\n"
                         "$.execution.completed_unix_seconds: left=null right=5\n"
                         "$.execution.duration_ms: left=null right=9\n";
  // This time is taken from the clock at each write. Two writes within one second give no such
  // line, so the expectation depends on what was stored.
  if (lm.generated_unix_seconds != rm.generated_unix_seconds) {
    expected += fmt::format("$.generated_unix_seconds: left={} right={}\n", lm.generated_unix_seconds,
                            rm.generated_unix_seconds);
  }
  expected += fmt::format("$.output_dir: left=\"{}\" right=\"{}\"\n", lm.output_dir, rm.output_dir);
  expected += "$.profile_id: left=\"p\" right=\"q\"\n";
  expected += fmt::format("$.run_manifest_path: left=\"{}\" right=\"{}\"\n", lm.run_manifest_path, rm.run_manifest_path);
  // The last line of a diff file has no newline, though the "No differences." message on the
  // output stream has one.
  expected += "$.status: left=\"running\" right=\"failed\"";
  EXPECT_EQ(text, expected);

  // Both files are read before either is parsed; the left one is reported first.
  spit(dir / "broken.json", "{");
  auto missing_left = run(cli::CommonManifestDiffArgs{dir / "nope.json", dir / "nope2.json", std::nullopt});
  EXPECT_TRUE(missing_left.status.error().to_string().starts_with("failed to read left manifest " +
                                                                 (dir / "nope.json").string()));
  // The left file is broken and the right one is missing. Getting the read error for the right
  // shows that parsing had not started.
  auto missing_right = run(cli::CommonManifestDiffArgs{dir / "broken.json", dir / "nope2.json", std::nullopt});
  EXPECT_TRUE(missing_right.status.error().to_string().starts_with("failed to read right manifest "));
  auto parse_left = run(cli::CommonManifestDiffArgs{dir / "broken.json", left, std::nullopt});
  EXPECT_TRUE(parse_left.status.error().to_string().starts_with("failed to parse left manifest " +
                                                               (dir / "broken.json").string() + ": "));
  auto parse_right = run(cli::CommonManifestDiffArgs{left, dir / "broken.json", std::nullopt});
  EXPECT_TRUE(parse_right.status.error().to_string().starts_with("failed to parse right manifest "));

  // A file where the output directory should be: the directory error.
  spit(dir / "blocker", "x");
  auto blocked = run(cli::CommonManifestDiffArgs{left, right, dir / "blocker" / "diff.txt"});
  ASSERT_FALSE(blocked.status);
  EXPECT_TRUE(blocked.status.error().to_string().starts_with("failed to create manifest diff output directory " +
                                                            (dir / "blocker").string() + ": "));
}
