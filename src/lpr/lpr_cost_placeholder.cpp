/*
 * Writes one row per episode that has a start or an end date, with the cost columns filled with
 * nulls. Episodes are first counted in parallel blocks, because the row count must be known before
 * writing starts. If some are undated, a second parallel pass lists the positions of the dated
 * ones, and the chunk builder then reaches its episodes through that list.
 */
#include "lpr/lpr_cost_placeholder.h"

#include <algorithm>
#include <limits>

#include <tbb/parallel_for.h>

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
  // Without episodes the old file is removed and the result names no file. Episodes that are all
  // undated do not take this path: they give a file with the schema and no rows.
  if (!payload || payload->episodes.empty()) {
    KORVANE_RETURN_IF_ERROR(remove_stale_artifact(output_dir, kCostPlaceholderFile));
    return result;
  }
  // The episodes with a start or an end date, in list order: counted in
  // blocks on the pool, and listed only when some episode has neither.
  const auto& episodes = payload->episodes;
  const auto dated = [](const LprEpisode& e) { return e.start || e.end; };
  constexpr std::size_t kBlock = 65536;
  // Rounds up so that a partial last block counts: 65537 episodes give (65537 + 65535) / 65536 = 2
  // blocks.
  const std::size_t blocks = (episodes.size() + kBlock - 1) / kBlock;
  std::vector<std::size_t> kept(blocks + 1, 0);
  tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
    const std::size_t end = std::min(episodes.size(), (b + 1) * kBlock);
    std::size_t n = 0;
    for (std::size_t i = b * kBlock; i < end; ++i) n += dated(episodes[i]) ? 1 : 0;
    // Each block writes only its own slot, shifted by one so that slot 0 stays 0 for the running
    // sum.
    kept[b + 1] = n;
  });
  // Turns the counts into start positions: blocks with 3, 0 and 2 dated episodes give 0, 3, 3, 5.
  // Block 2 then lists from position 3, and the last entry is the total.
  for (std::size_t b = 0; b < blocks; ++b) kept[b + 1] += kept[b];
  const std::size_t row_count = kept[blocks];
  std::vector<std::size_t> listed;  // empty: row i is episode i
  if (row_count != episodes.size()) {
    listed.resize(row_count);
    tbb::parallel_for(std::size_t{0}, blocks, [&](std::size_t b) {
      const std::size_t end = std::min(episodes.size(), (b + 1) * kBlock);
      // Blocks fill separate ranges of the list, so they can run together and still keep list
      // order.
      std::size_t at = kept[b];
      for (std::size_t i = b * kBlock; i < end; ++i) {
        if (dated(episodes[i])) listed[at++] = i;
      }
    });
  }
  const auto episode_at = [&](std::size_t row) -> const LprEpisode& {
    // The list is also empty when no episode is dated, but then there are no rows to ask for.
    return listed.empty() ? episodes[row] : episodes[listed[row]];
  };
  constexpr auto kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto path = artifact_file_path(output_dir, kCostPlaceholderFile);
  KORVANE_RETURN_IF_ERROR(
      write_artifact_chunks(path, cost_placeholder_schema(), row_count, [&](std::size_t begin, std::size_t end) {
        const auto n = static_cast<std::int64_t>(end - begin);
        columnar::StringBuilder person, episode, type;
        for (auto* b : {&person, &episode, &type}) b->reserve(std::max<std::int64_t>(n, 1024), 1024);
        columnar::Int32Builder year;
        columnar::Int64Builder count;
        year.reserve(n);
        count.reserve(n);
        for (std::size_t i = begin; i < end; ++i) {
          const LprEpisode& e = episode_at(i);
          // The start date decides the year, with the end date as fallback. One of them is set,
          // since undated episodes were left out above.
          const auto& when = e.start ? e.start : e.end;
          person.append(e.person_id);
          year.append(static_cast<std::int32_t>(registers::year_of(when->date)));
          episode.append(e.episode_id);
          type.append(patient_type_label(e.patient_type));
          // The column is signed, so a count above the int64 maximum is capped instead of turning
          // negative.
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
