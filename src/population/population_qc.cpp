#include "population/population_qc.h"

#include <fmt/format.h>

#include "artifacts/artifact_catalog.h"
#include "columnar/csv.h"
#include "runtime/atomic_file.h"

namespace korvane::population {

namespace {

std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace

Result<std::filesystem::path> write_population_qc_csv(const std::vector<PopulationQcRow>& rows,
                                                      const std::filesystem::path& output_dir) {
  const std::filesystem::path path = artifacts::population_artifact_relative_path(output_dir, "population_qc.csv");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  std::string text;
  if (!rows.empty()) {
    text = "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,"
           "register_code,register_rows\n";
  }
  for (const auto& r : rows) {
    std::string line;
    columnar::append_csv_field(line, r.source);
    line += fmt::format(",{},{},{},{},", r.total_rows, r.unique_persons, opt(r.missing_persons),
                        opt(r.duplicate_persons));
    if (r.relation_type) columnar::append_csv_field(line, *r.relation_type);
    line += fmt::format(",{},{},{}\n", opt(r.relation_rows), r.register_code ? std::to_string(*r.register_code) : "",
                        opt(r.register_rows));
    text += line;
  }
  KORVANE_RETURN_IF_ERROR(write_file_atomic(path, text));
  return path;
}

}  // namespace korvane::population
