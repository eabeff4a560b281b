// table-dump and lca-fit on careless and hostile input, run as programs:
// exit status, standard error, and what a full standard output does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../sas7bdat/sas_builder.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

using korvane::test_support::slurp;

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-tools-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a tool of the build with `args` (already quoted) through the shell.
  ToolRun run(const std::string& tool, const std::string& args) const {
    const std::string exe = std::string(KORVANE_BINARY_DIR) + "/tools/" + tool + "/" + tool;
    const std::string cmd = "( " + quote(exe) + " " + args + " ) >" + quote((dir_ / "out").string()) + " 2>" +
                            quote((dir_ / "err").string()) + " </dev/null";
    const int raw = std::system(cmd.c_str());
    ToolRun r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }

  fs::path dir_;
};

TEST_F(Tools, TableDumpNamesEveryExtensionItReads) {
  const ToolRun r = run("table-dump", quote(write("t.txt", "a\n")));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("unsupported extension '.txt' (expected .parquet, .csv, .sas7bdat)"));
}

// A failed write of standard output (a full device) ends with status 1 on
// every path: SAS7BDAT past the 64 KB block, --count and --schema, CSV.
TEST_F(Tools, TableDumpToAFullDeviceFails) {
  const std::string sas = (dir_ / "wide.sas7bdat").string();
  sas_test::SasBuilder b({}, {{"ID", false, 8, "", ""}, {"NAME", true, 32, "", ""}});
  for (int r = 0; r < 5000; ++r) {
    b.add_row({sas_test::StoredCell::num(r), sas_test::StoredCell::str("name number " + std::to_string(r))});
  }
  b.write(sas);
  const std::string csv = write("t.csv", "a,b\n1,2\n");
  for (const std::string& args : {quote(sas), quote(sas) + " --count", quote(sas) + " --schema",
                                  quote(sas) + " --threads 2 --sort", quote(csv), quote(csv) + " --count"}) {
    const ToolRun ok = run("table-dump", args);
    ASSERT_EQ(ok.status, 0) << args << ": " << ok.err;
    const ToolRun full = run("table-dump", args + " > /dev/full");
    EXPECT_EQ(full.status, 1) << args;
    EXPECT_THAT(full.err, HasSubstr("No space left on device")) << args;
  }
}

// Several files counted in one process: one line per file in the order
// given, whatever order they were decoded in; a file that cannot be read is
// named and fails the run, the others still counted; several files go with
// --count only.
TEST_F(Tools, TableDumpCountsSeveralFilesInOneProcess) {
  const auto sas_of = [&](const std::string& name, int rows) {
    sas_test::SasBuilder b({}, {{"ID", false, 8, "", ""}});
    for (int r = 0; r < rows; ++r) b.add_row({sas_test::StoredCell::num(r)});
    b.write((dir_ / name).string());
    return (dir_ / name).string();
  };
  const std::string small = sas_of("small.sas7bdat", 3);
  const std::string large = sas_of("large.sas7bdat", 20000);
  const std::string csv = write("t.csv", "a,b\n1,2\n3,4\n");
  const std::string files = quote(small) + " " + quote(large) + " " + quote(csv);

  const ToolRun ok = run("table-dump", "--count --jobs 2 " + files);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "3\t" + small + "\n20000\t" + large + "\n2\t" + csv + "\n");
  EXPECT_EQ(run("table-dump", "--count --threads 2 " + files).out, ok.out);

  const ToolRun bad = run("table-dump", "--count " + quote(small) + " " + quote(write("bad.sas7bdat", "no")));
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "3\t" + small + "\n");
  EXPECT_THAT(bad.err, HasSubstr("bad.sas7bdat"));

  for (const std::string& args : {files, "--schema --count " + files, "--jobs 2 " + quote(small), "--count --jobs 0 " + files}) {
    EXPECT_EQ(run("table-dump", args).status, 2) << args;
  }
  EXPECT_EQ(run("table-dump", "--count " + files + " > /dev/full").status, 1);
}

// A CSV that is a link to an endless device fails at the record cap.
TEST_F(Tools, TableDumpOfAnEndlessCsvFails) {
  fs::create_symlink("/dev/zero", dir_ / "zero.csv");
  const ToolRun r = run("table-dump", quote((dir_ / "zero.csv").string()) + " --count");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("record longer than 67108864 bytes"));
}

// lca-fit: settings that cannot run are clear errors, never an abort, an
// empty success or a run without end.
TEST_F(Tools, LcaFitRefusesSettingsItCannotRun) {
  std::string text = "a,b,c\n";
  for (int i = 0; i < 5; ++i) text += std::to_string(i % 2) + "," + std::to_string((i / 2) % 2) + ",1\n";
  const std::string data = quote(write("d.csv", text));
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  for (const Case& c : {
           Case{"--restarts 4294967295 --k-min 2 --k-max 2", 1, "invalid data: n_restarts 4294967295 needs about "},
           Case{"--k-min 3 --k-max 2", 2, "--k-min 3 is above --k-max 2: no class count to fit"},
           Case{"--k-min 6 --k-max 6", 1, "--k-max 6 is above the number of rows (5)"},
           Case{"--k-max 4294967295", 1, "--k-max 4294967295 is above the number of rows (5)"},
           Case{"--tol nan", 2, "--tol must be a finite number >= 0, not 'nan'"},
           Case{"--tol -1", 2, "--tol must be a finite number >= 0, not '-1'"},
           Case{"--k-min 0", 2, "--k-min must be at least 1"},
       }) {
    const ToolRun r = run("lca-fit", data + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
  }
  const ToolRun zero = run("lca-fit", "/dev/zero");
  EXPECT_EQ(zero.status, 1);
  EXPECT_THAT(zero.err, HasSubstr("/dev/zero: holds a NUL byte; not a CSV text file"));
  const ToolRun good = run("lca-fit", data + " --k-min 1 --k-max 2 --restarts 3");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr("K=2 "));
}

}  // namespace
