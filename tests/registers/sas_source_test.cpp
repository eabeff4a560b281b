// The SAS7BDAT source of the register reading path: row ordinals in file
// order whatever the thread count, callback failures, the scan-thread budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "../sas7bdat/sas_builder.h"
#include "readstat_fixtures.h"
#include "registers/sas_source.h"
#include "sas7bdat/sas7bdat.h"

namespace korvane::registers {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int kRows = 5000;  // many pages

class SasSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("korvane_registers_source_" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    std::vector<std::vector<SasFixtureCell>> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back({static_cast<double>(i), "row " + std::to_string(i)});
    ASSERT_EQ(write_sas_fixture(file(), {{"ID", false}, {"LABEL", true, 12, ""}}, rows), "");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string file() { return (*dir_ / "rows.sas7bdat").string(); }

  // (ordinal, ID) of every row the scan delivers, or the scan's error.
  static std::expected<std::vector<std::pair<std::uint64_t, int>>, SasSourceError> scan(
      std::size_t threads, int failing_id = -1, std::atomic<bool>* budget_taken = nullptr) {
    KORVANE_ASSIGN_OR_RETURN(auto source, open_sas_source(file()));
    const std::uint64_t idle = sas7bdat::scan_threads_available();
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, int>> seen;
    auto done = source->scan(threads, [&](SasRow row, std::uint64_t ordinal) -> std::expected<void, SasSinkFailure> {
      const int id = static_cast<int>(row[0].kind == SasCell::Kind::Float64 ? row[0].number
                                                                            : static_cast<double>(row[0].integer));
      std::string_view label = row[1].text;
      while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
      if (label != "row " + std::to_string(id)) return std::unexpected(SasSinkFailure{"TEST wrong label"});
      if (id == failing_id) return std::unexpected(SasSinkFailure{"TEST failing row " + std::to_string(id)});
      if (budget_taken && sas7bdat::scan_threads_available() < idle) *budget_taken = true;
      std::lock_guard g(lock);
      seen.emplace_back(ordinal, id);
      return {};
    });
    KORVANE_RETURN_IF_ERROR(done);
    return seen;
  }

  static fs::path* dir_;
};
fs::path* SasSourceTest::dir_ = nullptr;

TEST_F(SasSourceTest, OrdinalsAreUniqueAndFollowTheFileForEveryThreadCount) {
  auto reader = sas7bdat::SasReader::open(file());
  ASSERT_TRUE(reader);
  ASSERT_GT(reader->page_count(), 8u);
  // One page per chunk, so the workers interleave.
  ::setenv("SAS7BDAT_PARSE_PAGE_CHUNK", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("SAS7BDAT_PARSE_PAGE_CHUNK"); }
  } unset;
  for (std::size_t threads : {1u, 2u, 3u, 4u, 8u}) {
    auto rows = scan(threads);
    ASSERT_TRUE(rows) << threads << ": " << rows.error().text;
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows)) << threads;
    std::sort(rows->begin(), rows->end());
    for (int i = 0; i < kRows; ++i) {
      if (i > 0) {
        ASSERT_LT((*rows)[i - 1].first, (*rows)[i].first) << threads << " row " << i;
      }
      ASSERT_EQ((*rows)[i].second, i) << threads;
    }
  }
}

// A source told to read only some columns delivers rows of full width: the
// read cells at their places, the others missing, on the serial and the
// parallel path. A thread that carried a full row of an earlier scan shows
// none of its cells in the projected rows.
TEST_F(SasSourceTest, ReadOnlyKeepsColumnPlacesAndHidesTheRest) {
  ::setenv("SAS7BDAT_PARSE_PAGE_CHUNK", "1", 1);
  struct Unset {
    ~Unset() { ::unsetenv("SAS7BDAT_PARSE_PAGE_CHUNK"); }
  } unset;
  for (std::size_t threads : {1u, 4u}) {
    ASSERT_TRUE(scan(threads)) << threads;  // full rows first, on the same threads
    auto source = open_sas_source(file());
    ASSERT_TRUE(source);
    (*source)->read_only({1});
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    auto done = (*source)->scan(threads, [&](SasRow row, std::uint64_t ordinal) -> std::expected<void, SasSinkFailure> {
      if (row.size() != 2) return std::unexpected(SasSinkFailure{"TEST width " + std::to_string(row.size())});
      if (row[0].kind != SasCell::Kind::Missing) return std::unexpected(SasSinkFailure{"TEST ID decoded"});
      std::string_view label = row[1].text;
      while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
      std::lock_guard g(lock);
      seen.emplace_back(ordinal, std::string(label));
      return {};
    });
    ASSERT_TRUE(done) << threads << ": " << done.error().text;
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows)) << threads;
    std::sort(seen.begin(), seen.end());
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(seen[i].second, "row " + std::to_string(i)) << threads;
  }
  // Every column, or one beyond the row: every cell is decoded.
  for (const std::vector<std::size_t>& positions : {std::vector<std::size_t>{0, 1}, std::vector<std::size_t>{0, 7}}) {
    auto source = open_sas_source(file());
    ASSERT_TRUE(source);
    (*source)->read_only(positions);
    std::atomic<int> decoded{0};
    ASSERT_TRUE((*source)->scan(1, [&](SasRow row, std::uint64_t) -> std::expected<void, SasSinkFailure> {
      decoded += row[0].kind != SasCell::Kind::Missing && row[1].kind == SasCell::Kind::Text ? 1 : 0;
      return {};
    }));
    EXPECT_EQ(decoded.load(), kRows);
  }
}

// A data set whose header declares fewer rows than its pages hold: read in
// file order or in parallel, the scan fails with the same error.
TEST(SasSourceRowCount, ADisagreementIsTheSameErrorOnEveryPath) {
  const fs::path dir = fs::temp_directory_path() / ("korvane_registers_row_count_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "undeclared.sas7bdat").string();
  sas_test::BuilderOptions o;
  o.page_size = 4096;
  o.declared_row_count = 1;
  sas_test::SasBuilder b(o, {{"ID", false, 8, "", ""}, {"CODE", true, 8, "", ""}});
  for (int r = 0; r < 1500; ++r) {
    b.add_row({sas_test::StoredCell::num(r), sas_test::StoredCell::str("c" + std::to_string(r))});
  }
  b.write(path);
  for (std::size_t threads : {1u, 4u}) {
    auto source = open_sas_source(path);
    ASSERT_TRUE(source) << source.error().text;
    const auto scanned = (*source)->scan(threads, [](SasRow, std::uint64_t) -> std::expected<void, SasSinkFailure> {
      return {};
    });
    ASSERT_FALSE(scanned) << threads;
    EXPECT_EQ(scanned.error().text, "invalid SAS metadata: the data set declares 1 rows but its pages hold 1500")
        << threads << " threads";
  }
  fs::remove_all(dir);
}

TEST_F(SasSourceTest, ACallbackFailureIsTheScansError) {
  for (std::size_t threads : {1u, 4u}) {
    auto rows = scan(threads, 3210);
    ASSERT_FALSE(rows) << threads;
    EXPECT_EQ(rows.error().text, "invalid SAS reader configuration: TEST failing row 3210") << threads;
    // The failure behind the text is kept: the callback's own on the calling
    // thread, the reader's configuration error from the workers.
    EXPECT_TRUE(rows.error().callback_failure || rows.error().reader_error) << threads;
  }
}

TEST_F(SasSourceTest, ParallelReadsDrawOnTheScanThreadBudget) {
  const std::uint64_t before = sas7bdat::scan_threads_available();
  std::atomic<bool> taken{false};
  ASSERT_TRUE(scan(4, -1, &taken));
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(sas7bdat::scan_threads_available(), before);

  // A spent budget: the read still completes, in file order, on the calling thread.
  sas7bdat::set_scan_thread_budget(0);
  auto rows = scan(4);
  sas7bdat::set_scan_thread_budget(std::max<std::uint64_t>(before, 64));
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ((*rows)[i].second, i);
}

TEST_F(SasSourceTest, ReaderWarningsAreWrittenToStandardError) {
  // Page 0 announcing far more subheaders than it can hold: the reader clamps
  // the count with a warning, which the register path prints as one line.
  std::ifstream in(file(), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 1024u);
  const bool is_64_bit = bytes[32] == '3';
  const std::size_t padding = bytes[35] == '3' ? 4 : 0;
  ASSERT_EQ(bytes[37], 1) << "little-endian fixture";
  std::uint32_t header_length = 0;
  for (int k = 3; k >= 0; --k) header_length = (header_length << 8) | static_cast<std::uint8_t>(bytes[196 + padding + k]);
  const std::size_t count_at = header_length + (is_64_bit ? 40 : 24) - 4;
  ASSERT_LT(count_at + 1, bytes.size());
  bytes[count_at] = static_cast<char>(0xFF);
  bytes[count_at + 1] = static_cast<char>(0x7F);
  const std::string damaged = (*dir_ / "clamped.sas7bdat").string();
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  ::testing::internal::CaptureStderr();
  auto source = open_sas_source(damaged);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(printed.rfind("Clamping subheader count from 32767 to ", 0), 0u) << printed;
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
}

}  // namespace
}  // namespace korvane::registers
