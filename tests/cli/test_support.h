// Helpers shared by the command-line tests: driving run_main in process and
// running programs through the shell.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/entry.h"

namespace korvane::cli::testing {

struct MainResult {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::size_t> pool_sizes;  // sizes the worker pool was started with
};

// run_main with a fixed environment: only `vars` are set, 8 logical CPUs,
// no colours, and a worker pool that records its size instead of starting.
inline MainResult run(std::vector<std::string> args, std::map<std::string, std::string> vars = {},
                      std::size_t cpus = 8) {
  MainResult r;
  args.insert(args.begin(), "korvane");
  ProcessEnvironment env;
  env.getenv = [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.logical_cpus = cpus;
  env.start_worker_pool = [&r](std::size_t n) -> Status {
    r.pool_sizes.push_back(n);
    return {};
  };
  std::ostringstream out, err;
  r.status = run_main(args, out, err, env);
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh directory under the system temporary directory, removed on exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-cli-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` with /bin/sh, capturing standard output and standard error.
inline ProcessResult run_shell(const std::string& command) {
  TempDir dir;
  const auto out = dir.path() / "out";
  const auto err = dir.path() / "err";
  const std::string full = "( " + command + " ) >" + shell_quote(out.string()) + " 2>" +
                           shell_quote(err.string()) + " </dev/null";
  const int raw = std::system(full.c_str());
  ProcessResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

}  // namespace korvane::cli::testing
