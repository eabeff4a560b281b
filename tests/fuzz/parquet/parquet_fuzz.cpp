// Fuzz target: any bytes given to the Parquet reader give a table or an
// error, never a crash, a hang or an unbounded allocation (scripts/fuzz runs it
// with a malloc limit).
#include <cstddef>
#include <cstdint>
#include <string>

#include "columnar/parquet_reader.h"

using namespace korvane::columnar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = ParquetFile::open_bytes(std::string(reinterpret_cast<const char*>(data), size), "fuzz.parquet");
  if (!file) return 0;
  // A footer may announce any row count: the reader's own limit turns a
  // count no decoded chunk of a fuzzing budget can hold into an error.
  (*file)->set_chunk_memory_limit(std::uint64_t(64) << 20);
  ParquetReadOptions options;
  options.batch_size = 1000;
  options.skip_unsupported = true;
  auto reader = ParquetBatchReader::make(*file, options);
  if (!reader) return 0;
  for (int i = 0; i < 10000; ++i) {
    auto batch = reader->next();
    if (!batch || !*batch) break;
  }
  return 0;
}
