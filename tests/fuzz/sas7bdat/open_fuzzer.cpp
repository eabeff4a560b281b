// Open plus full read of arbitrary bytes as a SAS7BDAT file: in file order,
// then through the parallel scan with two workers.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sas7bdat/sas7bdat.h"

using namespace korvane::sas7bdat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    std::string p = "/tmp/korvane_sas7bdat_fuzz_" + std::to_string(::getpid()) + ".sas7bdat";
    // The input file goes when the fuzzer ends its run.
    static const std::string removed = p;
    std::atexit([] { std::remove(removed.c_str()); });
    return p;
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  auto reader = SasReader::open(path);
  if (!reader) return 0;
  for (const SasColumn& c : reader->columns) (void)c.name.size();
  auto it = RowIterator::create(reader->file, *reader);
  if (it) {
    std::uint64_t cells = 0;
    for (int rows = 0; rows < 200000; ++rows) {
      auto row = it->next_row_cells();
      if (!row || !*row) break;
      for (const CellValue& c : **row) cells += c.kind() == CellKind::Text ? c.as_text().size() : 1;
    }
    (void)cells;
  }
  auto sink = make_row_sink([](std::span<const CellValue>) -> SasStatus { return {}; });
  ScanTunables tunables;
  tunables.threads = 2;
  tunables.page_chunk = 1;
  (void)parallel::scan_unordered(path, *reader, tunables, std::nullopt, sink);
  return 0;
}
