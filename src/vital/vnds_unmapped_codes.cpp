#include "vital/vnds_unmapped_codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "columnar/csv.h"

namespace korvane::vital {

std::vector<VndsCodeCount> count_unmapped_vnds_codes(const VndsEventsByPerson& events,
                                                     const std::vector<std::string>& immigration,
                                                     const std::vector<std::string>& emigration) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& [person, records] : events) {
    for (const auto& r : records) {
      if (!r.event_code) {
        ++counts["MISSING"];
      } else if (classify_vnds_event(r.event_code, immigration, emigration) == VndsEventType::Unknown) {
        ++counts[*r.event_code];
      }
    }
  }
  std::vector<VndsCodeCount> out;
  out.reserve(counts.size());
  for (auto& [code, count] : counts) out.push_back({code, count});
  // Stable on the code order of the map: equal counts stay in code order.
  std::stable_sort(out.begin(), out.end(),
                   [](const VndsCodeCount& a, const VndsCodeCount& b) { return a.count > b.count; });
  return out;
}

VitalResult<void> write_vnds_unmapped_codes(const std::vector<VndsCodeCount>& counts,
                                            const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(CohortBuilderError::io(fmt::format("{}: {}", path.parent_path().string(), ec.message())));
  KORVANE_ASSIGN_OR_RETURN_WITH(auto writer, columnar::CsvWriter::open(path), CohortBuilderError::io);
  static constexpr std::array<std::string_view, 2> kHeader = {"code", "count"};
  KORVANE_RETURN_IF_ERROR_WITH(writer.write_record(std::span<const std::string_view>(kHeader)), CohortBuilderError::io);
  for (const auto& c : counts) {
    const std::string count = std::to_string(c.count);
    const std::array<std::string_view, 2> fields = {c.code, count};
    KORVANE_RETURN_IF_ERROR_WITH(writer.write_record(std::span<const std::string_view>(fields)),
                                 CohortBuilderError::io);
  }
  KORVANE_RETURN_IF_ERROR_WITH(writer.close(), CohortBuilderError::io);
  return {};
}

}  // namespace korvane::vital
