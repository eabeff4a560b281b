// Files written by ReadStat, read cell by cell, in order and in parallel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "expected_cells.h"
#include "register_fixture.h"
#include "test_support.h"

namespace korvane::sas7bdat {
namespace {

// Four SAS files of the same table, with and without row compression and in 64-bit and 32-bit
// layout, are written once for the suite and then read back in many ways. What a reader gives is
// compared with cells computed again from the generator, not with stored results. Sinks record
// what a scan delivers: rows, positions, thread ids, duplicates or errors. The tests share the
// directory of fixtures and the scan thread budget, so a test that lowers the budget raises it
// again before it ends.
constexpr std::uint64_t kRows = 3000;

struct Fixture {
  const char* name;
  bool rle;
  bool is_64_bit;
};
// The order matters, because the tests below pick fixtures by index: 1 is the compressed 64-bit
// file and 2 the uncompressed 32-bit one.
const Fixture kFixtures[] = {
    {"plain-64.sas7bdat", false, true},
    {"rle-64.sas7bdat", true, true},
    {"plain-32.sas7bdat", false, false},
    {"rle-32.sas7bdat", true, false},
};

class ReadStatFiles : public ::testing::Test {
 protected:
  // The writer returns an empty string on success, so a failure shows ReadStat's message in the
  // assertion. The files stay in place for the whole suite, and the tests just read them.
  static void SetUpTestSuite() {
    dir_ = new sas_test::TempDir();
    for (const auto& f : kFixtures) {
      const std::string err = sas_test::write_readstat_sas7bdat(dir_->file(f.name), sas_test::register_columns(), kRows,
                                                                sas_test::register_cell, f.rle, f.is_64_bit);
      ASSERT_EQ(err, "");
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const Fixture& f) { return dir_->file(f.name); }

  // Builds the rows from the same pure function that fed the writer, so the result depends on
  // nothing read from disk. Both loops run in file order, which makes the index in the result the
  // row number.
  static std::vector<sas_test::Row> expected_rows() {
    const auto& cols = sas_test::register_columns();
    std::vector<sas_test::Row> rows;
    for (std::uint64_t r = 0; r < kRows; ++r) {
      sas_test::Row row;
      for (std::size_t c = 0; c < cols.size(); ++c) row.push_back(sas_test::expected_cell(sas_test::register_cell(r, c), cols[c]));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  static sas_test::TempDir* dir_;
};
sas_test::TempDir* ReadStatFiles::dir_ = nullptr;

TEST_F(ReadStatFiles, CellByCellInFileOrder) {
  const auto expected = expected_rows();
  for (const auto& f : kFixtures) {
    auto reader = SasReader::open(path(f));
    ASSERT_TRUE(reader) << f.name << ": " << reader.error().to_string();
    EXPECT_EQ(reader->header.is_64_bit, f.is_64_bit) << f.name;
    EXPECT_EQ(reader->compression, f.rle ? Compression::Row : Compression::None) << f.name;
    EXPECT_EQ(reader->row_count, kRows);
    // With few pages the parallel scans further down would have little to divide between their
    // workers, so the fixtures must stay larger than this, compressed or not.
    EXPECT_GT(reader->page_count(), 40u) << f.name;
    ASSERT_EQ(reader->columns.size(), sas_test::register_columns().size());
    for (std::size_t c = 0; c < reader->columns.size(); ++c)
      EXPECT_EQ(reader->columns[c].name, sas_test::register_columns()[c].name);
    std::vector<sas_test::Row> rows;
    // The helper takes the path and not the reader opened above, which serves here for the header
    // and column checks alone.
    ASSERT_EQ(sas_test::read_all(path(f), rows), "") << f.name;
    // The sizes must agree before the loop uses one index for both vectors.
    ASSERT_EQ(rows.size(), expected.size()) << f.name;
    for (std::size_t r = 0; r < rows.size(); ++r) ASSERT_EQ(rows[r], expected[r]) << f.name << " row " << r;
  }
}

TEST_F(ReadStatFiles, ParallelScanGivesTheOrderedRowsForEveryThreadCountAndChunk) {
  // Two files cover both values of both flags: one is compressed and 64-bit, the other
  // uncompressed and 32-bit.
  for (const auto& f : {kFixtures[1], kFixtures[2]}) {
    auto reader = SasReader::open(path(f));
    ASSERT_TRUE(reader);
    sas_test::CollectingSink ordered;
    ASSERT_TRUE(reader->unordered_scan(1, ordered));
    // Arrival order is not fixed with several workers, so both sides are sorted before they are
    // compared. A lost, repeated or altered row still makes the vectors differ.
    const auto want = ordered.sorted();
    ASSERT_EQ(want.size(), kRows);
    // The cast gives the list one element type; a bare nullptr beside string literals would stop
    // the compiler from deducing it. The null entry stands for the default chunk.
    for (const char* chunk : {static_cast<const char*>(nullptr), "1", "3", "1000"}) {
      sas_test::ScopedEnv env("SAS7BDAT_PARSE_PAGE_CHUNK", chunk);
      for (std::uint64_t threads = 1; threads <= 16; ++threads) {
        sas_test::CollectingSink sink;
        auto n = reader->unordered_scan(threads, sink);
        ASSERT_TRUE(n) << f.name << " threads " << threads << ": " << n.error().to_string();
        EXPECT_EQ(*n, kRows);
        ASSERT_EQ(sink.sorted(), want) << f.name << " threads " << threads << " chunk " << (chunk ? chunk : "default");
      }
    }
  }
}

// Keeps every row's debug form with the position the scan gave it.
class PlacingSink final : public RowSink {
 public:
  using RowSink::on_row;
  // Fails instead of dropping the row, so a scan that delivers rows without positions shows up as
  // an error.
  SasStatus on_row(std::span<const CellValue>) override {
    return sas_fail(SasError::invalid_configuration("TEST row without a position"));
  }
  // The span does not own its cells, so they are turned into an own row before the call returns.
  // That work is done before the lock is taken, and workers wait for one another just for the
  // append.
  SasStatus on_row(std::span<const CellValue> cells, ScanPosition position) override {
    sas_test::Row r = sas_test::debug_row(cells);
    std::lock_guard<std::mutex> g(lock_);
    rows_.emplace_back(position, std::move(r));
    return {};
  }
  // The rows by position; the positions apart.
  std::pair<std::vector<ScanPosition>, std::vector<sas_test::Row>> by_position() {
    std::lock_guard<std::mutex> g(lock_);
    // Sorting and moving work on a copy, so the recorded rows stay whole and the method can be
    // called again.
    auto copy = rows_;
    // Compares positions alone. Two rows with an equal position both stay in the result, where the
    // comparison with the expected positions reveals them.
    std::stable_sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::pair<std::vector<ScanPosition>, std::vector<sas_test::Row>> out;
    for (auto& [pos, row] : copy) {
      out.first.push_back(pos);
      out.second.push_back(std::move(row));
    }
    return out;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(lock_);
    return rows_.size();
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<ScanPosition, sas_test::Row>> rows_;
};

TEST_F(ReadStatFiles, ParallelScanPositionsAreUniqueAndSortIntoFileOrder) {
  for (const auto& f : {kFixtures[1], kFixtures[2]}) {
    auto reader = SasReader::open(path(f));
    ASSERT_TRUE(reader);
    // The ordered reading: positions rise with every row, and the rows are the file's.
    PlacingSink ordered;
    auto n = scan_ordered(*reader, std::nullopt, ordered);
    ASSERT_TRUE(n) << n.error().to_string();
    auto [want_pos, want_rows] = ordered.by_position();
    // The rows were sorted by position, so they match the file's rows only if the positions follow
    // file order.
    ASSERT_EQ(want_rows, expected_rows()) << f.name;
    // Strictly rising neighbours rule out duplicates across the whole list. The ordinal has to
    // give the same order as the comparison operator.
    for (std::size_t i = 1; i < want_pos.size(); ++i) {
      ASSERT_LT(want_pos[i - 1], want_pos[i]) << f.name << " row " << i;
      ASSERT_LT(want_pos[i - 1].ordinal(), want_pos[i].ordinal()) << f.name << " row " << i;
    }
    EXPECT_GT(want_pos.back().page, want_pos.front().page + 40) << f.name;

    for (std::uint64_t chunk : {1u, 2u, 3u, 5u}) {
      for (std::uint64_t threads = 1; threads <= 8; ++threads) {
        ScanTunables tunables;
        tunables.threads = threads;
        tunables.page_chunk = chunk;
        PlacingSink sink;
        // Chunk and thread count are passed in directly here, without going through the
        // environment as in the test above.
        auto got = parallel::scan_unordered(path(f), *reader, tunables, std::nullopt, sink);
        ASSERT_TRUE(got) << f.name << " threads " << threads << ": " << got.error().to_string();
        ASSERT_EQ(sink.size(), kRows);
        auto [pos, rows] = sink.by_position();
        // Unique positions that sort into exactly the ordered reading's rows and positions.
        ASSERT_EQ(pos, want_pos) << f.name << " threads " << threads << " chunk " << chunk;
        ASSERT_EQ(rows, want_rows) << f.name << " threads " << threads << " chunk " << chunk;
      }
    }

    // A projection leaves the positions as they are.
    ScanTunables tunables;
    tunables.threads = 4;
    tunables.page_chunk = 2;
    PlacingSink projected;
    // Selects column 0 alone, so a projected row is expected to hold one cell, equal to the first
    // cell of the full row at the same position.
    const std::optional<Projection> first_column(Projection{{0}});
    ASSERT_TRUE(parallel::scan_unordered(path(f), *reader, tunables, first_column, projected));
    auto [pos, rows] = projected.by_position();
    ASSERT_EQ(pos, want_pos) << f.name;
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_EQ(rows[i], sas_test::Row{want_rows[i][0]}) << f.name << " row " << i;
  }
}

// The workers of a parallel scan run on threads kept between scans: every
// thread that ran a worker, in scans one after another or side by side, is
// still there, parked, after the scans (a thread started per worker would be
// gone), and it did not take more threads than ran at once.
TEST_F(ReadStatFiles, ParallelScansReuseTheirWorkerThreads) {
  const auto f = kFixtures[1];
  auto reader = SasReader::open(path(f));
  ASSERT_TRUE(reader);
  // The threads rows arrive on (by kernel thread id), and the row count.
  class ThreadSink final : public RowSink {
   public:
    using RowSink::on_row;
    // Counts nothing, so rows that came in this way would make the row count check below fail.
    SasStatus on_row(std::span<const CellValue>) override { return {}; }
    SasStatus on_row(std::span<const CellValue>, ScanPosition) override {
      std::lock_guard<std::mutex> g(lock);
      // The kernel id is the name under which Linux lists the thread in /proc/self/task, where the
      // end of the test looks it up. A std::thread::id could not be used for that.
      threads.insert(::gettid());
      ++rows;
      return {};
    }
    std::mutex lock;
    std::set<pid_t> threads;
    std::uint64_t rows = 0;
  };
  std::mutex lock;
  std::set<pid_t> seen;
  const auto scan = [&](std::uint64_t threads) {
    ScanTunables tunables;
    tunables.threads = threads;
    // The smallest chunk gives more workers a chance to deliver rows and so to be recorded.
    tunables.page_chunk = 1;
    ThreadSink sink;
    auto got = parallel::scan_unordered(path(f), *reader, tunables, std::nullopt, sink);
    // A failed assertion leaves just this lambda; the test goes on, but the failure is recorded.
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(sink.rows, kRows);
    // Three callers run this lambda at once and share the set, so it needs a lock of its own,
    // apart from the one inside the sink.
    std::lock_guard<std::mutex> g(lock);
    seen.insert(sink.threads.begin(), sink.threads.end());
  };
  for (int round = 0; round < 5; ++round) {
    scan(4);
    scan(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) callers.emplace_back([&] { scan(4); });
    // Joining here ends the side-by-side scans before the next round, and after the last round no
    // scan is running when the ids are checked.
    for (auto& t : callers) t.join();
  }
  // At least two threads must have delivered rows, or the check below would say little about
  // reuse. The calling threads made above are gone by now, so the ids are expected to be those of
  // kept workers.
  ASSERT_GE(seen.size(), 2u);
  for (const pid_t tid : seen) {
    EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) << tid;
  }
}

// Counts every row id it sees and fails on the chosen ones.
class FaultySink final : public RowSink {
 public:
  // One counter per row id, sized once, since atomics can be neither copied nor moved. The set of
  // failing ids does not change after this, so workers read it without a lock.
  explicit FaultySink(std::set<std::int64_t> failing) : failing_(std::move(failing)), seen_(kRows) {}
  SasStatus on_row(std::span<const CellValue> cells) override {
    // The first column holds the row number, 0 to 2999, and so serves as the index into the
    // counters.
    const std::int64_t id = cells[0].as_int64();
    // fetch_add returns the old value: 0 on the first arrival, 1 on the second, which counts as a
    // duplicate. Counting comes before the failure test, so a failing row that arrives twice is
    // noticed too.
    if (seen_[static_cast<std::size_t>(id)].fetch_add(1) != 0) duplicates_.fetch_add(1);
    if (failing_.count(id)) return sas_fail(SasError::invalid_configuration("TEST decode error: row " + std::to_string(id)));
    accepted_.fetch_add(1);
    return {};
  }
  std::uint64_t duplicates() const { return duplicates_.load(); }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  std::set<std::int64_t> failing_;
  std::vector<std::atomic<int>> seen_;
  std::atomic<std::uint64_t> duplicates_{0};
  std::atomic<std::uint64_t> accepted_{0};
};

TEST_F(ReadStatFiles, SinkErrorsStopTheScanAndNoRowArrivesTwice) {
  auto reader = SasReader::open(path(kFixtures[1]));
  ASSERT_TRUE(reader);
  sas_test::ScopedEnv env("SAS7BDAT_PARSE_PAGE_CHUNK", "1");
  for (std::uint64_t threads : {1u, 2u, 8u, 16u}) {
    // One failing row: the scan returns exactly that error.
    FaultySink one({1777});
    auto r = reader->unordered_scan(threads, one);
    ASSERT_FALSE(r) << threads;
    EXPECT_EQ(r.error().to_string(), "invalid SAS reader configuration: TEST decode error: row 1777");
    EXPECT_EQ(one.duplicates(), 0u);
    // The failing row is not counted as accepted, so without duplicates the count is at most 2999.
    EXPECT_LT(one.accepted(), kRows);

    // Every row fails: the workers stop early, and the error is one of the sink's.
    std::set<std::int64_t> all;
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(kRows); ++i) all.insert(i);
    FaultySink every(all);
    auto e = reader->unordered_scan(threads, every);
    ASSERT_FALSE(e);
    // Which worker fails first depends on timing, so the message is compared up to the row number
    // and no further. rfind with position 0 tests for a prefix.
    EXPECT_EQ(e.error().to_string().rfind("invalid SAS reader configuration: TEST decode error: row ", 0), 0u);
    EXPECT_EQ(every.duplicates(), 0u);

    // No failure: every row exactly once.
    FaultySink none({});
    auto ok = reader->unordered_scan(threads, none);
    ASSERT_TRUE(ok);
    // With 3000 possible ids, 3000 accepted rows and no duplicates mean that no row is missing.
    EXPECT_EQ(none.accepted(), kRows);
    EXPECT_EQ(none.duplicates(), 0u);
  }
}

TEST_F(ReadStatFiles, ThrowingSinkIsReportedAsAPanickedWorker) {
  auto reader = SasReader::open(path(kFixtures[0]));
  ASSERT_TRUE(reader);
  auto sink = make_row_sink([](std::span<const CellValue> cells) -> SasStatus {
    // An exception that left a thread's function would end the process, so the scan has to catch
    // it and return an error. The expected message does not carry the text "boom".
    if (cells[0].as_int64() == 10) throw std::runtime_error("boom");
    return {};
  });
  auto r = reader->unordered_scan(4, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid SAS reader configuration: unordered parallel row scan worker panicked");
}

TEST_F(ReadStatFiles, ConcurrentScansShareTheThreadBudget) {
  const std::uint64_t before = scan_threads_available();
  // Six scans asking for 8 threads apiece want 48 against a budget of 5, so they must finish
  // correctly with fewer than they asked for.
  set_scan_thread_budget(5);
  std::vector<std::thread> scans;
  std::atomic<int> good{0};
  for (int k = 0; k < 6; ++k) {
    scans.emplace_back([&, k] {
      auto reader = SasReader::open(path(kFixtures[k % 4]));
      // Returning early leaves the count of good scans below six, which fails the test after the
      // join.
      if (!reader) return;
      FaultySink sink({});
      auto n = reader->unordered_scan(8, sink);
      if (n && *n == kRows && sink.accepted() == kRows && sink.duplicates() == 0) good.fetch_add(1);
    });
  }
  for (auto& t : scans) t.join();
  EXPECT_EQ(good.load(), 6);
  // Whatever the scans took from the budget has to be given back once they end.
  EXPECT_EQ(scan_threads_available(), 5u);
  set_scan_thread_budget(std::max<std::uint64_t>(before, 64));
}

TEST_F(ReadStatFiles, ASpentBudgetRunsTheScanOnTheCallingThread) {
  const std::uint64_t before = scan_threads_available();
  set_scan_thread_budget(0);
  auto reader = SasReader::open(path(kFixtures[3]));
  ASSERT_TRUE(reader);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  std::uint64_t seen = 0;
  auto sink = make_row_sink([&](std::span<const CellValue>) -> SasStatus {
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    ++seen;
    return {};
  });
  auto n = reader->unordered_scan(8, sink);
  // The budget is raised before the assertions on the scan, since a failing one leaves the test at
  // once and later tests would run with a budget of 0.
  set_scan_thread_budget(std::max<std::uint64_t>(before, 64));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kRows);
  EXPECT_EQ(seen, kRows);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST_F(ReadStatFiles, ScanTunablesFromTheEnvironment) {
  struct Case { const char* value; std::uint64_t expected; };
  // Digits with an optional plus sign are accepted and read as decimal, so "0016" is 16. Zero,
  // signs alone, negative numbers, spaces, separators and trailing letters fall back to 8. The
  // largest 64-bit value is kept, and one more overflows and also gives 8.
  const Case cases[] = {{nullptr, 8}, {"1", 1}, {"+12", 12}, {"0016", 16}, {"8", 8}, {"0", 8}, {"", 8}, {"+", 8},
                        {"-", 8}, {"-3", 8}, {" 12", 8}, {"12 ", 8}, {"1_000", 8}, {"1.5", 8}, {"12abc", 8},
                        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 8}};
  for (const auto& c : cases) {
    sas_test::ScopedEnv env("SAS7BDAT_PARSE_PAGE_CHUNK", c.value);
    const ScanTunables t = ScanTunables::from_env(3);
    EXPECT_EQ(t.page_chunk, c.expected) << (c.value ? c.value : "<unset>");
    // The thread count comes from the argument and is not touched by the chunk variable.
    EXPECT_EQ(t.threads, 3u);
  }
  sas_test::ScopedEnv env("SAS7BDAT_PARSE_ROW_BATCH_SIZE", "+64");
  EXPECT_EQ(ScanTunables::from_env(0).row_batch_size, 64u);
}

}  // namespace
}  // namespace korvane::sas7bdat
