/*
 * Picks the opener for an input file by looking its lowercased extension up in a small table, and
 * builds the list of known extensions on the way for the error message.
 */
#include "sources.h"

#include <string>

#include <fmt/format.h>

namespace korvane::tools {
namespace {

using Opener = Result<std::unique_ptr<columnar::TableSource>> (*)(const std::filesystem::path&,
                                                                  const columnar::TableSourceOptions&);
struct Format {
  const char* extension;
  Opener open;
};

// One line per input format.
const Format kFormats[] = {
    {".parquet", &columnar::open_parquet_source},
    {".csv", &columnar::open_csv_source},
};

}  // namespace

Result<std::unique_ptr<columnar::TableSource>> open_table(const std::filesystem::path& path,
                                                          const columnar::TableSourceOptions& options) {
  std::string ext = path.extension().string();
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which non-ASCII bytes can give.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string known;
  for (const auto& f : kFormats) {
    if (ext == f.extension) return f.open(path, options);
    // With no match, notes.TXT reports '.txt' and expects .parquet, .csv, .sas7bdat.
    known += known.empty() ? "" : ", ";
    known += f.extension;
  }
  // SAS7BDAT files are dumped by main itself (sas_csv.h) but belong in the list.
  known += ", .sas7bdat";
  return fail(fmt::format("{}: unsupported extension '{}' (expected {})", path.string(), ext, known));
}

}  // namespace korvane::tools
