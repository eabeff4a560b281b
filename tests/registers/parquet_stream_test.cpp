// A Parquet register file larger than one decoding window: the batches are
// streamed and decoded a window at a time, and the records still come in
// file row order, with only the kept rows.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>
#include <unistd.h>

#include <fmt/format.h>

#include "parquet_fixtures.h"
#include "registers/calendar.h"
#include "registers/register_readers.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;

std::string person(std::int64_t row) { return fmt::format("{:010d}", row); }

TEST(ParquetStream, ManyBatchesKeepFileOrderOnAnyThreadCount) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_registers_stream_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // The reader batch size is 65536 rows: five full batches and a short one,
  // more than the two batches a one-thread window holds.
  constexpr std::int64_t kRows = 5 * 65536 + 17;
  std::vector<std::optional<std::string>> ids, notes;
  std::vector<std::optional<std::int32_t>> dates;
  for (std::int64_t r = 0; r < kRows; ++r) {
    ids.emplace_back(person(r));
    dates.emplace_back(static_cast<std::int32_t>(r % 20000));
    notes.emplace_back(r % 3 == 0 ? std::optional<std::string>() : std::optional<std::string>("unmapped"));
  }
  write_fixture(dir / "dod.parquet", {{"NOTE", utf8(notes)}, {"PNR", utf8(ids)}, {"DODDATO", date32(dates)}});

  PersonSet every_seventh;
  for (std::int64_t r = 0; r < kRows; r += 7) every_seventh.insert(person(r));

  struct Case {
    const char* name;
    int threads;
    const PersonSet* persons;
    std::int64_t step;
  };
  const Case cases[] = {{"one thread, all rows", 1, nullptr, 1},
                        {"four threads, all rows", 4, nullptr, 1},
                        {"four threads, every seventh person", 4, &every_seventh, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tbb::task_arena arena(c.threads);
    RegisterResult<std::vector<DodDeathRecord>> records = std::vector<DodDeathRecord>();
    arena.execute([&] { records = read_dod_file(dir / "dod.parquet", c.persons); });
    ASSERT_TRUE(records) << records.error().to_string();
    ASSERT_EQ(static_cast<std::int64_t>(records->size()), (kRows + c.step - 1) / c.step);
    for (std::size_t i = 0; i < records->size(); ++i) {
      const std::int64_t row = static_cast<std::int64_t>(i) * c.step;
      ASSERT_EQ((*records)[i].person_id, person(row)) << "record " << i;
      ASSERT_TRUE((*records)[i].death_date);
      ASSERT_EQ(epoch_days(*(*records)[i].death_date), row % 20000)
          << "record " << i;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::registers
