// A run killed while it writes the LPR artifacts, then run again, leaves the
// same artifacts as one uninterrupted run: no truncated file under a final
// name, and the rerun's files byte for byte those of a clean run.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "lpr/lpr_artifact_files.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_step.h"
#include "lpr/lpr_unified_artifacts.h"
#include "lpr_artifact_fixtures.h"

extern char** environ;

namespace korvane::lpr {
namespace {

using namespace artifact_testing;

// Large enough that one round of writes takes a while.
LprCachePayload large_payload() {
  LprCachePayload p = sample_payload();
  std::vector<Lpr2AdmissionLookup::Entry> admissions(p.lpr2_admission_index.begin(), p.lpr2_admission_index.end());
  for (int i = 0; i < 150000; ++i) {
    const std::string person = "P" + std::to_string(i / 3);
    p.contacts.push_back({person, "C" + std::to_string(i), std::nullopt, LprContactSource::Contacts,
                          at(2015, 1, 1 + i % 28, i % 24), at(2015, 2, 1 + i % 28), LprPatientType::Inpatient});
    if (i % 3 == 0) {
      p.episodes.push_back({person,
                            person + "-1",
                            at(2015, 1, 1),
                            at(2015, 2, 28),
                            LprPatientType::Inpatient,
                            3,
                            {LprContactSource::Contacts},
                            {"F" + std::to_string(i)}});
      admissions.push_back({"R" + std::to_string(i), person, day(2015, 1, 1)});
    }
  }
  p.lpr2_admission_index = Lpr2AdmissionLookup::of_rows(std::move(admissions));
  return p;
}

Status write_all(const std::filesystem::path& dir, const LprCachePayload& p) {
  KORVANE_ASSIGN_OR_RETURN(auto a, write_lpr_cache_artifacts(dir, &p));
  KORVANE_ASSIGN_OR_RETURN(auto b, write_cost_placeholder(dir, &p));
  (void)a;
  (void)b;
  return {};
}

const std::vector<std::string_view> kFiles{kUnifiedContactsFile,    kUnifiedEpisodesFile, kCostPlaceholderFile,
                                           kLpr2AdmissionIndexFile, kLpr2DiagnosesFile,   kLpr3DiagnosesFile,
                                           kLpr3RawContactsFile};

// The child: writes the artifacts over and over until it is killed.
TEST(LprKilledRun, ChildWritesUntilKilled) {
  const char* dir = std::getenv("KORVANE_LPR_KILL_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "run by LprKilledRun.RerunGivesTheSameArtifacts";
  const auto p = large_payload();
  for (;;) ASSERT_TRUE(write_all(dir, p));
}

TEST(LprKilledRun, RerunGivesTheSameArtifacts) {
  const auto clean = fresh_dir("kill_clean");
  const auto p = large_payload();
  ASSERT_TRUE(write_all(clean, p));

  for (int round = 0; round < 3; ++round) {
    const auto dir = fresh_dir("kill_run");
    const std::string filter = "--gtest_filter=LprKilledRun.ChildWritesUntilKilled";
    const std::string env_dir = "KORVANE_LPR_KILL_DIR=" + dir.string();
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env_dir.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    // Let the child get into its writes (a later file each round), then kill it.
    const auto wanted = artifact_file_path(dir, kFiles[round]);
    for (int i = 0; i < 6000 && !std::filesystem::exists(wanted); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";

    // Whatever the kill left under the final names is complete.
    if (locate_artifact(dir, kUnifiedContactsFile)) {
      const auto contacts = read_unified_contacts(dir);
      ASSERT_TRUE(contacts);
      EXPECT_EQ(*contacts, p.contacts);
    }
    if (locate_artifact(dir, kUnifiedEpisodesFile)) {
      EXPECT_TRUE(read_unified_episodes(dir));
    }
    if (locate_artifact(dir, kLpr3RawContactsFile)) {
      EXPECT_TRUE(read_lpr3_raw_contacts(dir));
    }

    ASSERT_TRUE(write_all(dir, p));
    for (const auto& entry : std::filesystem::directory_iterator(dir / "lpr")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left over: " << entry.path();
    }
    for (const auto name : kFiles) {
      EXPECT_EQ(file_bytes(artifact_file_path(dir, name)), file_bytes(artifact_file_path(clean, name)))
          << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace korvane::lpr
