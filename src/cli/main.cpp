// The korvane executable: everything but gathering the process state lives in
// run_main (entry.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back("korvane");
  return korvane::cli::run_main(args, std::cout, std::cerr,
                                korvane::cli::current_process_environment());
}
