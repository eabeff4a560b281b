// The patient-register steps of the real prepare step table, run over a
// hand-built contact cache: the artifacts land in the stage output
// directory, and a run without a cache leaves none of them behind.
#include <gtest/gtest.h>

#include "../lpr/lpr_artifact_fixtures.h"
#include "stage/stage_environment.h"

namespace korvane::stage {
namespace {

StepResult run_step(std::vector<PrepareStep>& table, std::string_view name, PrepareStepContext& ctx) {
  for (auto& step : table) {
    if (step.name == name) return step.run(ctx);
  }
  ADD_FAILURE() << "no step " << name;
  return {};
}

TEST(LprSteps, WriteTheArtifactsOfTheCacheAndRemoveThemWithoutOne) {
  auto table = prepare_step_table();
  PrepareStepContext ctx;
  ctx.output_dir = lpr::artifact_testing::fresh_dir("stage_lpr_steps");
  auto config = std::make_shared<config::PipelineConfig>();
  config::LprComponentConfig lpr;
  lpr.lpr3_diagnoser_path = "diagnoser.parquet";
  lpr.lpr3_diagnose_path = "diagnose.parquet";
  lpr.kvr_inpatient_contact_types = {"ALCA00"};
  config->components.lpr = lpr;
  ctx.config.full = config;
  ctx.run.lpr_cache = lpr::artifact_testing::sample_payload();

  for (const auto* name : {"write lpr cache artifacts", "write cost placeholder", "check lpr3 evidence routes"}) {
    auto done = run_step(table, name, ctx);
    ASSERT_TRUE(done) << name << ": " << done.error().message;
  }
  const std::vector<std::string> files{"lpr_unified_contacts.parquet", "lpr_unified_episodes.parquet",
                                       "lpr_cost_placeholder.parquet", "lpr2_admission_index.parquet",
                                       "lpr2_diagnoses.parquet",       "lpr3_diagnoses.parquet",
                                       "lpr3_raw_contacts.parquet"};
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(ctx.output_dir / "lpr" / f)) << f;

  ctx.run.lpr_cache.reset();
  for (const auto* name : {"write lpr cache artifacts", "write cost placeholder"}) {
    auto done = run_step(table, name, ctx);
    ASSERT_TRUE(done) << name << ": " << done.error().message;
  }
  for (const auto& f : files) EXPECT_FALSE(std::filesystem::exists(ctx.output_dir / "lpr" / f)) << f;
  // Neither cache nor artifact: the diagnosis registers are read, and a read
  // that fails fails the step, naming the files.
  auto check = run_step(table, "check lpr3 evidence routes", ctx);
  ASSERT_FALSE(check);
  EXPECT_NE(check.error().message.find("path=diagnoser.parquet, diagnose.parquet"), std::string::npos)
      << check.error().message;
}

}  // namespace
}  // namespace korvane::stage
