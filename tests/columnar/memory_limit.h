// Runs a piece of a test in a child process whose address space may grow by
// a fixed amount only: a reader that makes room for what a file declares
// rather than for what its bytes hold fails there instead of passing slowly.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace korvane::testing {

// Bytes of the process now resident in memory.
inline std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The most bytes the process has had resident at once so far. In a child
// made by fork() this starts from what was resident when it was made, so
// peak_resident_bytes() - resident_bytes() taken at the child's start is
// what the child's work needed at most.
inline std::size_t peak_resident_bytes() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

// The child's exit status: 0 when `body` returned true, 1 when false, 2 when
// it ran out of memory; 128 + the signal when it was killed.
template <class Body>
int run_with_memory_limit(std::size_t extra_bytes, Body body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra_bytes;
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    int code = 1;
    try {
      code = body() ? 0 : 1;
    } catch (const std::bad_alloc&) {
      code = 2;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace korvane::testing
