#include "lpr/lpr_cost_placeholder.h"

#include <algorithm>
#include <limits>

#include "columnar/builder.h"
#include "lpr/lpr_artifact_files.h"
#include "lpr/lpr_step.h"
#include "lpr/lpr_unified_artifacts.h"

namespace korvane::lpr {

columnar::SchemaPtr cost_placeholder_schema() {
  using columnar::DataType;
  using columnar::Field;
  return columnar::make_schema({
      Field{"person_id", DataType::utf8(), false, {}},
      Field{"year", DataType::int32(), false, {}},
      Field{"episode_id", DataType::utf8(), false, {}},
      Field{"patient_type", DataType::utf8(), false, {}},
      Field{"contact_count", DataType::int64(), false, {}},
      Field{"tariff_group", DataType::utf8(), true, {}},
      Field{"cost", DataType::float64(), true, {}},
      Field{"price_source", DataType::utf8(), true, {}},
  });
}

Result<LprArtifactsResult> write_cost_placeholder(const std::filesystem::path& output_dir,
                                                  const LprCachePayload* payload) {
  LprArtifactsResult result;
  if (!payload || payload->episodes.empty()) {
    KORVANE_RETURN_IF_ERROR(remove_stale_artifact(output_dir, kCostPlaceholderFile));
    return result;
  }
  struct Row {
    const LprEpisode* episode;
    std::int32_t year;
  };
  std::vector<Row> rows;
  rows.reserve(payload->episodes.size());
  for (const auto& e : payload->episodes) {
    const auto& when = e.start ? e.start : e.end;
    if (!when) continue;
    rows.push_back({&e, static_cast<std::int32_t>(registers::year_of(when->date))});
  }
  constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto path = artifact_file_path(output_dir, kCostPlaceholderFile);
  KORVANE_RETURN_IF_ERROR(
      write_artifact_chunks(path, cost_placeholder_schema(), rows.size(), [&](std::size_t begin, std::size_t end) {
        const auto n = static_cast<std::int64_t>(end - begin);
        columnar::StringBuilder person, episode, type;
        for (auto* b : {&person, &episode, &type}) b->reserve(std::max<std::int64_t>(n, 1024), 1024);
        columnar::Int32Builder year;
        columnar::Int64Builder count;
        year.reserve(n);
        count.reserve(n);
        for (std::size_t i = begin; i < end; ++i) {
          const LprEpisode& e = *rows[i].episode;
          person.append(e.person_id);
          year.append(rows[i].year);
          episode.append(e.episode_id);
          type.append(patient_type_label(e.patient_type));
          count.append(static_cast<std::int64_t>(std::min(e.contact_count, kMaxCount)));
        }
        return std::vector<columnar::ArrayPtr>{
            person.finish(),
            year.finish(),
            episode.finish(),
            type.finish(),
            count.finish(),
            columnar::Array::make_null(columnar::DataType::utf8(), n),
            columnar::Array::make_null(columnar::DataType::float64(), n),
            columnar::Array::make_null(columnar::DataType::utf8(), n),
        };
      }));
  result.files.emplace_back(kCostPlaceholderFile);
  result.files_written = 1;
  return result;
}

}  // namespace korvane::lpr
