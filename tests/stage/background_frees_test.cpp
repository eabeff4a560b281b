// Values the prepare steps hand on and no longer need are freed on the pool
// while the run goes on: the value is gone from the run state at once, and
// waiting (or the run state's release) finishes every free.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "stage/stage_environment.h"

namespace korvane::stage {
namespace {

struct Counted {
  std::shared_ptr<std::atomic<int>> freed;
  std::vector<int> payload = std::vector<int>(1000, 7);
  explicit Counted(std::shared_ptr<std::atomic<int>> f) : freed(std::move(f)) {}
  Counted(Counted&& other) noexcept = default;
  ~Counted() {
    if (freed) ++*freed;
  }
};

TEST(BackgroundFrees, TakeTheValueAndFreeItByTheWait) {
  auto freed = std::make_shared<std::atomic<int>>(0);
  BackgroundFrees frees;
  std::optional<Counted> none;
  frees.free(none);
  std::vector<std::optional<Counted>> values;
  for (int i = 0; i < 50; ++i) values.emplace_back(std::in_place, freed);
  for (auto& value : values) {
    frees.free(value);
    EXPECT_FALSE(value.has_value());
  }
  frees.wait();
  EXPECT_EQ(freed->load(), 50);

  // A run state left or released with frees pending waits for them.
  {
    PrepareRunState run;
    std::optional<Counted> value(std::in_place, freed);
    run.freeing.free(value);
    release_prepare_run_state(run);
    EXPECT_EQ(freed->load(), 51);
    std::optional<Counted> more(std::in_place, freed);
    run.freeing.free(more);
  }
  EXPECT_EQ(freed->load(), 52);
}

}  // namespace
}  // namespace korvane::stage
