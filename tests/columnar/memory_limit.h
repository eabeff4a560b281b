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
