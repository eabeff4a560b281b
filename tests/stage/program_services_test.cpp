/*
 * Sends one status event and one warning through the default stage services and looks for both in
 * the captured log text.
 */
#include <gtest/gtest.h>

#include "runtime/console.h"
#include "runtime/logging.h"
#include "stage/stage_lifecycle.h"
#include "stage/stage_services.h"

using namespace korvane;

TEST(ProgramStageServices, StatusEventsReachTheConsoleFormatter) {
  // Colour codes could split the substrings searched for below, so colours stay off until the
  // override is cleared at the end.
  override_console_colors(false);
  ScopedLogCapture capture("info");
  StageServices& ui = default_stage_services();
  ui.emit_event("prepare", "done",
                {{"study", "study_kvr_prepare"}, {"duration_ms", "1500"}, {"output", "/tmp/out"}});
  ui.log(StageLogLevel::Warn, "Failed to annotate prepare stage report: x");
  auto text = capture.text();
  EXPECT_NE(text.find("prepare » done"), std::string::npos) << text;
  // 1500 ms splits into 1 s and 500 ms.
  EXPECT_NE(text.find("duration_ms=1s 500ms"), std::string::npos) << text;
  EXPECT_NE(text.find("output=/tmp/out"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to annotate prepare stage report: x"), std::string::npos) << text;
  override_console_colors(std::nullopt);
}
