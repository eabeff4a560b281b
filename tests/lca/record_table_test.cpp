/*
 * Checks how single values turn into CSV text and how a header, rows and quoting make up a table,
 * then writes a table without rows to disk to see what an empty result leaves there.
 */
#include "lca/record_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "runtime/atomic_file.h"

namespace korvane::lca {
namespace {

TEST(RecordTable, ValueLayouts) {
  // Whole-number doubles keep a trailing .0, so 300.0 reads differently from the integer 42, and
  // the text a,b comes out unquoted because quoting belongs to the table rendering below.
  const std::vector<std::pair<RecordValue, std::string>> cases = {
      {0.1, "0.1"},        {300.0, "300.0"},   {0.000001, "1e-6"},  {0.0, "0.0"},     {-0.0, "-0.0"},
      {1.5e-6, "1.5e-6"},  {2.5e16, "2.5e16"}, {12.5, "12.5"},      {0.0625, "0.0625"}, {std::nan(""), "NaN"},
      {-INFINITY, "-inf"}, {std::uint64_t{42}, "42"}, {true, "true"}, {std::monostate{}, ""}, {std::string("a,b"), "a,b"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(record_value_text(value), text);
}

TEST(RecordTable, FormAndFailures) {
  const std::vector<std::string> header = {"name", "share", "note"};
  EXPECT_EQ(render_record_table("T", header, {}).value(), "");
  EXPECT_EQ(render_record_table("T", header,
                                {{std::string("a,b"), 0.1, std::monostate{}}, {std::string("say \"hi\""), 300.0,
                                                                               std::string("x")}})
                .value(),
            "name,share,note\n\"a,b\",0.1,\n\"say \"\"hi\"\"\",300.0,x\n");
  auto bad = render_record_table("korvane_cli::analysis::lca::Row", header, {{std::string("only")}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("CSV write error for row type `korvane_cli::analysis::lca::Row`: "));

  const auto dir = std::filesystem::path(KORVANE_BINARY_DIR) / "tests_tmp" / "record_table";
  std::filesystem::remove_all(dir);
  // The directory was just removed, so the write has to create models itself; with no rows not
  // even the header is written, hence 0 bytes.
  ASSERT_TRUE(write_record_table(dir / "models" / "empty.csv", "T", header, {}));
  EXPECT_EQ(std::filesystem::file_size(dir / "models" / "empty.csv"), 0u);
}

}  // namespace
}  // namespace korvane::lca
