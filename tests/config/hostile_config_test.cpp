// Careless and hostile configuration files: deep nesting, many keys, huge or
// endless files and paths no file name can hold all end in a clear error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/pipeline_config.h"

namespace korvane::config {
namespace {

std::string parse_error(const std::string& text) {
  auto r = PipelineConfig::from_toml_str(text);
  if (r) return "<loaded>";
  return r.error().message();
}

std::string repeat_key(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

std::string repeat(const std::string& part, std::size_t n) {
  std::string out;
  out.reserve(part.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}

// Nesting is bounded as for JSON: a dotted key or a table header 300,000
// parts deep is an error naming its line (it once overflowed the stack).
TEST(HostileConfig, DeepNestingIsAnErrorNamingTheLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* position;
  };
  const std::string deep = repeat_key(300'000);
  for (const Case& c : {
           Case{"dotted key", "[study]\nname = \"x\"\n\n" + deep + " = 1\n", "TOML parse error at line 4, column "},
           Case{"table header", "# deep\n[" + deep + "]\n", "TOML parse error at line 2, column "},
           Case{"array of tables", "[[" + deep + "]]\n", "TOML parse error at line 1, column "},
           Case{"header then dotted key", "[" + repeat_key(100) + "]\n" + repeat_key(100) + " = 1\n",
                "TOML parse error at line 2, column "},
           Case{"inline tables", "x = " + repeat("{a = ", 300'000), "TOML parse error at line 1, column "},
           Case{"arrays", "x = " + std::string(300'000, '['), "TOML parse error at line 1, column "},
       }) {
    const std::string err = parse_error(c.text);
    EXPECT_NE(err.find(c.position), std::string::npos) << c.name << ": " << err.substr(0, 200);
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), "nesting too deep") << c.name;
  }
  // Within the bound the document parses; the unknown section is what fails.
  const std::string shallow = parse_error("[" + repeat_key(50) + "]\n" + repeat_key(50) + " = 1\n");
  EXPECT_EQ(shallow.find("nesting too deep"), std::string::npos) << shallow;
  EXPECT_NE(shallow.find("unknown field `a`"), std::string::npos) << shallow;
}

// 200,000 keys of one table: lookups and duplicate checks are near-linear
// (they were quadratic: about a minute before this error).
TEST(HostileConfig, ManyKeysFindTheirDuplicate) {
  std::string text = "[x]\n";
  for (int i = 0; i < 200'000; ++i) text += "k" + std::to_string(i) + " = 1\n";
  text += "k199999 = 2\n";
  const std::string err = parse_error(text);
  EXPECT_NE(err.find("TOML parse error at line 200002, column 1"), std::string::npos) << err.substr(0, 200);
  EXPECT_EQ(err.substr(err.rfind('\n') + 1), "duplicate key `k199999`");
}

// A configuration is a few kilobytes: a file or device past the cap is
// refused instead of being read until memory runs out.
TEST(HostileConfig, OversizedAndEndlessFilesAreRefused) {
  const auto path = std::filesystem::temp_directory_path() / ("korvane_big_" + std::to_string(::getpid()) + ".toml");
  {
    std::ofstream out(path, std::ios::binary);
    const std::string line = "# " + std::string(1022, 'x') + "\n";
    for (std::size_t written = 0; written <= kMaxConfigFileBytes; written += line.size()) out << line;
  }
  auto big = PipelineConfig::load(path.string());
  std::filesystem::remove(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "failed to read pipeline config " + path.string() + ": larger than 8 MiB; not a configuration file");

  auto endless = PipelineConfig::load("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(),
            "failed to read pipeline config /dev/zero: larger than 8 MiB; not a configuration file");
}

// A path holding NUL would be cut there by the system (so that clean would
// remove a parent of what it shows): refused when the file is read.
TEST(HostileConfig, PathsHoldingNulAreRefused) {
  for (const std::string& text : {
           std::string("[report]\noutput_dir = \"victim\\u0000/outputs\"\n"),
           std::string("[analysis]\noutput_dir = \"out\\u0000\"\n"),
           std::string("base_paths = [\"raw\", \"r\\u0000aw\"]\n"),
           std::string("[cohort.dod]\nsource_path = \"d\\u0000.csv\"\n"),
       }) {
    const std::string err = parse_error(text);
    EXPECT_NE(err.find("TOML parse error at line "), std::string::npos) << text;
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), "invalid path: a file name cannot hold the NUL character (\\u0000)")
        << text;
  }
  EXPECT_EQ(parse_error("[report]\noutput_dir = \"victim/outputs\"\n"), "<loaded>");
}

}  // namespace
}  // namespace korvane::config
