// Fuzz target: any bytes given to the CSV readers give records or an error,
// never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string>

#include "columnar/csv.h"

using namespace korvane::columnar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto reader = CsvReader::from_string(text, "fuzz.csv")) {
    std::vector<std::string_view> fields;
    while (true) {
      auto got = reader->next(fields);
      if (!got || !*got) break;
    }
  }
  // Untyped reading: the first line names the columns, every cell is text.
  if (auto reader = CsvReader::from_string(text, "fuzz.csv")) {
    CsvTableOptions options;
    options.batch_size = 64;
    if (auto table = CsvTableReader::from_reader(std::move(*reader), options)) {
      while (true) {
        auto batch = table->next();
        if (!batch || !*batch) break;
      }
    }
  }
  // Typed reading of the same text by header names.
  static const auto schema =
      *parse_schema_spec("a:int32,b:float64,c:date32,d:timestamp[us],e:bool,f:list<utf8>,g:utf8");
  std::string typed = "a,b,c,d,e,f,g\n" + text;
  if (auto reader = CsvReader::from_string(typed, "fuzz.csv")) {
    CsvTableOptions options;
    options.schema = schema;
    options.batch_size = 64;
    if (auto table = CsvTableReader::from_reader(std::move(*reader), options)) {
      while (true) {
        auto batch = table->next();
        if (!batch || !*batch) break;
      }
    }
  }
  return 0;
}
