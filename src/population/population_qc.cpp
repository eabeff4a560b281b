#include "population/population_qc.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <unordered_set>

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

namespace korvane::population {

std::vector<PopulationQcRow> build_population_qc_rows(const std::vector<PopulationTable>& tables,
                                                      const std::vector<RelationTable>& relations) {
  std::vector<PopulationQcRow> rows;
  for (const auto& t : tables) {
    PopulationQcRow row;
    row.source = std::string(population_kind_text(t.kind));
    row.total_rows = t.rows;
    row.unique_persons = t.ids.size();
    row.missing_persons = t.missing;
    const std::uint64_t with_id = t.rows >= t.missing ? t.rows - t.missing : 0;
    row.duplicate_persons = with_id >= row.unique_persons ? with_id - row.unique_persons : 0;
    rows.push_back(std::move(row));
  }
  for (const auto& table : relations) {
    std::unordered_set<std::string_view> persons;
    std::map<std::uint8_t, std::uint64_t> per_kind;
    std::map<std::int32_t, std::uint64_t> per_register;
    for (const auto& r : table.records) {
      persons.insert(r.person_id);
      persons.insert(r.relative_id);
      ++per_kind[static_cast<std::uint8_t>(r.kind)];
      if (r.register_code) ++per_register[*r.register_code];
    }
    PopulationQcRow summary;
    summary.source = table.name;
    summary.total_rows = table.records.size();
    summary.unique_persons = persons.size();
    rows.push_back(summary);
    for (const auto& [kind, count] : per_kind) {
      PopulationQcRow row = summary;
      row.relation_type = std::string(relation_kind_text(static_cast<RelationKind>(kind)));
      row.relation_rows = count;
      rows.push_back(std::move(row));
    }
    for (const auto& [code, count] : per_register) {
      PopulationQcRow row = summary;
      row.register_code = code;
      row.register_rows = count;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace korvane::population
