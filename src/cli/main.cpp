// The korvane executable: everything but gathering the process state lives in
// run_main (entry.h).
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "runtime/allocator_options.h"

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

}  // namespace

int main(int argc, char** argv) {
  korvane::configure_allocator();
  std::set_terminate(on_terminate);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("korvane");
  return korvane::cli::run_main(args, std::cout, std::cerr,
                                korvane::cli::current_process_environment());
}
