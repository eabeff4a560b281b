// Columns built in pieces on the worker pool equal those of one pass.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <stdexcept>
#include <string>

#include "cohort/batch_columns.h"
#include "columnar/builder.h"

namespace korvane::cohort {
namespace {

// Row i: a text (null every 7th row, empty every 11th) and a number (null every 5th).
std::vector<columnar::ArrayPtr> columns_of(std::size_t begin, std::size_t end) {
  columnar::StringBuilder texts;
  columnar::Int32Builder numbers;
  for (std::size_t i = begin; i < end; ++i) {
    if (i % 7 == 0) texts.append_null();
    else texts.append(i % 11 == 0 ? std::string() : "p" + std::to_string(i * 31));
    if (i % 5 == 0) numbers.append_null();
    else numbers.append(static_cast<std::int32_t>(i) - 20000);
  }
  return {texts.finish(), numbers.finish()};
}

void expect_same(const std::vector<columnar::ArrayPtr>& got, const std::vector<columnar::ArrayPtr>& want,
                 const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  ASSERT_EQ(got[0]->length(), want[0]->length()) << label;
  for (std::int64_t r = 0; r < want[0]->length(); ++r) {
    ASSERT_EQ(got[0]->is_null(r), want[0]->is_null(r)) << label << " row " << r;
    if (!want[0]->is_null(r)) {
      ASSERT_EQ(got[0]->string_value(r), want[0]->string_value(r)) << label << " row " << r;
    }
    ASSERT_EQ(got[1]->is_null(r), want[1]->is_null(r)) << label << " row " << r;
    if (!want[1]->is_null(r)) {
      ASSERT_EQ(got[1]->value<std::int32_t>(r), want[1]->value<std::int32_t>(r)) << label;
    }
  }
}

TEST(BatchColumns, PiecesJoinedEqualOnePassOnOneAndEightThreads) {
  // Ranges within one piece, at a piece's edge, and across several pieces
  // starting off a piece boundary.
  const std::pair<std::size_t, std::size_t> ranges[] = {
      {0, 0}, {0, 10}, {0, kBatchPieceRows}, {0, kBatchPieceRows + 1}, {5, 3 * kBatchPieceRows + 17}};
  for (const std::size_t threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (const auto& [begin, end] : ranges) {
      const std::string label = std::to_string(threads) + " threads, rows " + std::to_string(begin) + ".." +
                                std::to_string(end);
      expect_same(build_columns_in_pieces(begin, end, columns_of), columns_of(begin, end), label);
    }
  }
}

TEST(BatchColumns, AFailingPieceFailsTheBuild) {
  const auto failing = [](std::size_t begin, std::size_t end) {
    if (begin >= kBatchPieceRows) throw std::runtime_error("piece failed");
    return columns_of(begin, end);
  };
  EXPECT_THROW(build_columns_in_pieces(0, 2 * kBatchPieceRows + 1, failing), std::runtime_error);
}

}  // namespace
}  // namespace korvane::cohort
