/*
 * Checks that a stage resumes while its input files keep their recorded stamps and runs again once
 * they differ. The stamp lists are first tested alone: compared, written to JSON, read back and
 * refused. Then the prepare and analysis stages run in a fake world, where w.ran and
 * w.analysis_calls show whether any work was done. Each run leaves manifests and stamps in w.out
 * that the next run is judged against, so the order of file edits and runs inside a test matters.
 */
#include <gtest/gtest.h>

#include "fake_stage_env.h"
#include "stage/analysis_stage.h"
#include "stage/input_stamps.h"
#include "stage/prepare_stage.h"

using namespace korvane;
using namespace korvane::stage_test;

namespace {

// Takes size and time before the existence flag, unlike the aggregate it fills, so that a present
// file needs just three arguments. A file that was looked for and not found is written as size 0,
// time 0, false.
InputFileStamp stamp(std::string path, std::uint64_t size, std::int64_t ns, bool exists = true) {
  return InputFileStamp{std::move(path), exists, size, ns};
}

const std::string kStrictPrepare =
    "Strict resume policy requires an exact prepare manifest match; found incompatible existing manifest.";

}  // namespace

TEST(InputStamps, FirstChangeNamesTheFile) {
  // Paths are in sorted order here and in the cases, which is why /r/ab goes between /r/a and
  // /r/b. A path left out of the new list reads the same as one listed as not existing: both give
  // "no longer found: /r/b".
  const InputStamps before{{stamp("/r/a", 10, 5), stamp("/r/b", 3, 7), stamp("/r/c", 0, 0, false)}};
  struct Case {
    const char* what;
    InputStamps now;
    std::optional<std::string> change;
  };
  const std::vector<Case> cases = {
      {"same", before, std::nullopt},
      {"size", {{stamp("/r/a", 11, 5), stamp("/r/b", 3, 7), stamp("/r/c", 0, 0, false)}}, "changed: /r/a"},
      {"time", {{stamp("/r/a", 10, 5), stamp("/r/b", 3, 8), stamp("/r/c", 0, 0, false)}}, "changed: /r/b"},
      {"appeared", {{stamp("/r/a", 10, 5), stamp("/r/b", 3, 7), stamp("/r/c", 1, 1)}}, "new: /r/c"},
      {"vanished", {{stamp("/r/a", 10, 5), stamp("/r/b", 0, 0, false), stamp("/r/c", 0, 0, false)}},
       "no longer found: /r/b"},
      {"dropped from the list", {{stamp("/r/a", 10, 5), stamp("/r/c", 0, 0, false)}}, "no longer found: /r/b"},
      {"added to the list", {{stamp("/r/a", 10, 5), stamp("/r/ab", 1, 1), stamp("/r/b", 3, 7), stamp("/r/c", 0, 0, false)}},
       "new: /r/ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_input_change(before, c.now), c.change) << c.what;
    // Ties the digest to the comparison: equal digests when no change is named, different ones in
    // the other cases.
    EXPECT_EQ(before.digest() == c.now.digest(), !c.change) << c.what;
  }
}

TEST(InputStamps, WrittenAndReadBackOrRefused) {
  auto dir = fresh_dir("input_stamps_file");
  spit(dir / "a.sas7bdat", "abc");
  // Three paths give two stamps because the repeated one is merged. The missing file keeps its
  // entry, so its later arrival can be told from no change.
  const auto stamps = stamp_input_files({dir / "a.sas7bdat", dir / "missing.sas7bdat", dir / "a.sas7bdat"});
  ASSERT_EQ(stamps.files.size(), 2u);
  EXPECT_TRUE(stamps.files[0].exists);
  EXPECT_EQ(stamps.files[0].size_bytes, 3u);
  EXPECT_FALSE(stamps.files[1].exists);
  ASSERT_TRUE(write_input_stamps(dir / "stamps.json", stamps));
  auto back = read_input_stamps(dir / "stamps.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, stamps.files);
  EXPECT_NE(slurp(dir / "stamps.json").find(stamps.digest()), std::string::npos);

  // Anything else is no record at all.
  for (const std::string text : {"", "{", "[]", R"({"format_version": 2, "files": []})",
                                 R"({"format_version": 1, "files": [{"path": "x"}]})"}) {
    // The texts fail at different depths: not JSON, cut short, not an object, another format
    // version, and a file entry that has a path but no further members.
    spit(dir / "bad.json", text);
    EXPECT_FALSE(read_input_stamps(dir / "bad.json")) << text;
  }
  EXPECT_FALSE(read_input_stamps(dir / "absent.json"));
}

// An unchanged register file resumes; a changed, new or vanished one reruns
// (strict fails); the first run also clears what killed runs left.
TEST(InputStamps, PrepareRerunsWhenItsInputsChange) {
  FakeStageWorld w("input_stamps_prepare");
  const fs::path raw = w.root / "raw";
  spit(raw / "bef2020.sas7bdat", "snapshot");
  // dod.sas7bdat is listed before it exists, so the first run records it as absent and creating it
  // later counts as a change.
  w.env.prepare_inputs = [&](const StageConfig&) {
    return std::vector<fs::path>{raw / "bef2020.sas7bdat", raw / "dod.sas7bdat"};
  };
  fs::create_directories(w.out / "cohort");
  // The 999999999 is the owning process. Linux process ids stay far below that, so no live run can
  // own the file.
  spit(w.out / "cohort" / ".cohort_base.parquet.tmp-999999999-0-ab", "half");  // no such process
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_FALSE(w.ran.empty());
  EXPECT_FALSE(fs::exists(w.out / "cohort" / ".cohort_base.parquet.tmp-999999999-0-ab"));
  ASSERT_TRUE(read_input_stamps(w.out / "prepare_inputs.json"));

  // A run killed after its manifest was written leaves its run record's
  // temporary; the run that resumes clears it.
  spit(w.out / ".run_resources.csv.tmp-999999999-41-ab", "");
  w.reset_records();
  // The second flag selects the strict policy, so this also shows that unchanged inputs satisfy
  // it.
  ASSERT_TRUE(run_prepare_stage(w.args(false, true), w.env));
  EXPECT_TRUE(w.ran.empty()) << "unchanged inputs resume";
  EXPECT_FALSE(fs::exists(w.out / ".run_resources.csv.tmp-999999999-41-ab"));

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"rewritten", [&] { spit(raw / "bef2020.sas7bdat", "another snapshot"); }},
      {"appeared", [&] { spit(raw / "dod.sas7bdat", "deaths"); }},
      {"removed", [&] { fs::remove(raw / "bef2020.sas7bdat"); }},
  };
  // The changes add up, and each pass ends with a completed run that becomes the baseline for the
  // next one. The first rewrite grows the file from 8 to 16 bytes, so it is noticed even if both
  // writes carry the same time.
  for (const auto& change : changes) {
    change.apply();
    // Kept to prove that a strict refusal leaves the existing manifest as it was.
    const std::string manifest = w.manifest_text();
    w.reset_records();
    auto strict = run_prepare_stage(w.args(false, true), w.env);
    ASSERT_FALSE(strict) << change.what;
    ASSERT_TRUE(strict.error().execution) << change.what;
    EXPECT_EQ(strict.error().execution->failure.message, kStrictPrepare) << change.what;
    EXPECT_TRUE(w.ran.empty()) << change.what;
    EXPECT_EQ(w.manifest_text(), manifest) << change.what;

    ASSERT_TRUE(run_prepare_stage(w.args(), w.env)) << change.what;
    EXPECT_FALSE(w.ran.empty()) << change.what << " reruns";
    w.reset_records();
    // Resuming here proves that the rerun stored the new stamps.
    ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
    EXPECT_TRUE(w.ran.empty()) << change.what << " then resumes";
  }

  // A completed manifest without the record of its inputs (an older run)
  // is not trusted.
  fs::remove(w.out / "prepare_inputs.json");
  w.reset_records();
  ASSERT_TRUE(run_prepare_stage(w.args(), w.env));
  EXPECT_FALSE(w.ran.empty());
}

// The analysis follows the prepared tables, not the stage's own records.
TEST(InputStamps, AnalysisRerunsWhenThePreparedTablesChange) {
  FakeStageWorld w("input_stamps_analysis");
  w.env.analysis_inputs = list_analysis_inputs;
  spit(w.out / "cohort" / "cohort_base.parquet", "base");
  spit(w.out / "cohort" / "cohort_censoring.parquet", "censoring");
  spit(w.out / "kvr" / "kvr_results.parquet", "kvr");
  spit(w.out / "cohort" / "mfr_child_birth_fact.arrow", "");
  fs::create_directories(w.out / "lpr" / "lpr_unified_episodes");
  AnalysisStageRequest r;
  r.config_path = w.config;
  ASSERT_TRUE(run_analysis_stage(r, w.env));
  ASSERT_EQ(w.analysis_calls.size(), 1u);

  // Records a resumed prepare run rewrites: still resumed.
  spit(w.out / "run_resources.csv", "sample\n1\n");
  spit(w.out / "orchestrator.log", "[1] prepare:resumed\n");
  ASSERT_TRUE(run_analysis_stage(r, w.env));
  EXPECT_EQ(w.analysis_calls.size(), 1u);

  // Grows from 3 to 15 bytes, so the change does not hang on the clock.
  spit(w.out / "kvr" / "kvr_results.parquet", "kvr, recomputed");
  // Strict refuses without calling the analysis, the default policy then calls it once more, and
  // the last run resumes at two calls.
  r.strict = true;
  EXPECT_FALSE(run_analysis_stage(r, w.env));
  EXPECT_EQ(w.analysis_calls.size(), 1u);
  r.strict = false;
  ASSERT_TRUE(run_analysis_stage(r, w.env));
  EXPECT_EQ(w.analysis_calls.size(), 2u);
  ASSERT_TRUE(run_analysis_stage(r, w.env));
  EXPECT_EQ(w.analysis_calls.size(), 2u);
}
