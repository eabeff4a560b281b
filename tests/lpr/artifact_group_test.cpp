// Artifacts written as one group: built together, put in place in list order,
// stopping at the first failure.
#include <gtest/gtest.h>

#include "columnar/builder.h"
#include "lpr/lpr_artifact_files.h"
#include "lpr_artifact_fixtures.h"

namespace korvane::lpr {
namespace {

using namespace artifact_testing;

columnar::SchemaPtr one_text_schema() { return columnar::make_schema({text_field("value", false)}); }

// The job owns its values by moving them into the closure, so the file can be built after this
// function has returned.
ArtifactJob rows_job(std::string_view name, std::vector<std::string> values) {
  return {name, true, [values = std::move(values)](const std::filesystem::path& path) {
            return write_artifact_chunks_open(path, one_text_schema(), values.size(),
                                              [&](std::size_t begin, std::size_t end) {
                                                // Each call covers the half-open row range [begin,
                                                // end) and fills a builder of its own, so chunks
                                                // share nothing but the values they read.
                                                columnar::StringBuilder b;
                                                for (std::size_t i = begin; i < end; ++i) b.append(values[i]);
                                                return std::vector<columnar::ArrayPtr>{b.finish()};
                                              });
          }};
}

// A job that is due but whose build step fails before it has made a writer.
ArtifactJob failing_job(std::string_view name) {
  return {name, true, [](const std::filesystem::path&) -> Result<artifacts::ReportParquetWriter> {
            return std::unexpected(Error("disk full"));
          }};
}

// The old content is plain text, not Parquet, so a test can tell an untouched file by its bytes.
void put_old_file(const std::filesystem::path& dir, std::string_view name) {
  const auto path = artifact_file_path(dir, name);
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // group is written.
  std::ofstream(path) << "earlier run";
}

TEST(ArtifactGroup, WritesDueFilesAndRemovesTheOthersInListOrder) {
  const auto dir = fresh_dir("group_ok");
  put_old_file(dir, "c.parquet");
  // c.parquet is not due and needs no build function; its old file goes away and its name is left
  // out of the result, while b.parquet is due with no rows and still becomes a readable file.
  const std::vector<ArtifactJob> jobs{rows_job("a.parquet", {"x", "y"}), {"c.parquet", false, {}},
                                      rows_job("b.parquet", {})};
  const auto written = write_artifact_group(dir, jobs);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, (std::vector<std::string>{"a.parquet", "b.parquet"}));
  EXPECT_FALSE(locate_artifact(dir, "c.parquet"));
  const auto a = columnar::read_parquet_table(artifact_file_path(dir, "a.parquet"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->num_rows(), 2);
  const auto b = columnar::read_parquet_table(artifact_file_path(dir, "b.parquet"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->num_rows(), 0);
}

TEST(ArtifactGroup, FilesAfterTheFirstFailureAreLeftAsTheyWere) {
  const auto dir = fresh_dir("group_fail");
  put_old_file(dir, "c.parquet");
  put_old_file(dir, "d.parquet");
  // The failure sits second of four: a.parquet before it is put in place, while the write of
  // c.parquet and the removal of d.parquet after it must not happen.
  const std::vector<ArtifactJob> jobs{rows_job("a.parquet", {"x"}), failing_job("b.parquet"),
                                      rows_job("c.parquet", {"y"}), {"d.parquet", false, {}}};
  const auto written = write_artifact_group(dir, jobs);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().to_string().find("disk full"), std::string::npos);
  EXPECT_TRUE(columnar::read_parquet_table(artifact_file_path(dir, "a.parquet")));
  EXPECT_FALSE(locate_artifact(dir, "b.parquet"));
  EXPECT_EQ(file_bytes(artifact_file_path(dir, "c.parquet")), "earlier run");
  EXPECT_EQ(file_bytes(artifact_file_path(dir, "d.parquet")), "earlier run");
  // No temporary file of the abandoned writer stays behind.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(artifact_file_path(dir, "c.parquet").parent_path())) {
    (void)entry;
    ++files;
  }
  // a, c and d make three; a leftover temporary file would make four.
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace korvane::lpr
