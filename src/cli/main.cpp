// The korvane executable: everything but gathering the process state lives in
// run_main (entry.h).
#include <mimalloc.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/entry.h"

namespace {

// An exception that escapes a worker thread ends the process through
// std::terminate: running out of memory there still ends with one line and
// status 1 instead of a bare abort.
[[noreturn]] void on_terminate() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      static const char kText[] = "Error: korvane: out of memory\n";
      (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
      std::_Exit(1);
    } catch (...) {
    }
  }
  std::abort();
}

// mimalloc hands freed memory back to the system 25 ms after it falls idle
// and takes it again on the next allocation. Prepare frees and refills
// hundreds of megabytes from step to step, and page faults are costly on
// virtual machines: with the short delay a run spent about a third of its
// CPU time faulting pages back in. Memory now goes back once it has stayed
// unused for a few seconds. The MIMALLOC_ variables still decide when set.
void tune_allocator() {
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) mi_option_set(mi_option_decommit_delay, 2000);
  if (std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY") == nullptr) {
    mi_option_set(mi_option_segment_decommit_delay, 5000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  std::set_terminate(on_terminate);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("korvane");
  return korvane::cli::run_main(args, std::cout, std::cerr,
                                korvane::cli::current_process_environment());
}
