#include "vital/vital_files.h"

#include <algorithm>

#include <fmt/format.h>

#include "runtime/logging.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace korvane::vital {
namespace {

namespace fs = std::filesystem;

// The components of a path without empty and "." components after the first.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string text = part.string();
    if (!out.empty() && (text.empty() || text == ".")) continue;
    out.push_back(std::move(text));
  }
  return out;
}

// A source that names no file of the configured format reads as empty;
// when it names files of another format, say so, since that is most likely
// a source_format that does not fit the files.
void warn_of_other_formats(const std::vector<std::string>& roots, const std::string& source_path,
                           std::string_view extension, std::string_view label) {
  auto named = expand_path_spec_with_extension(roots, source_path, std::nullopt);
  if (!named) return;
  std::vector<fs::path> other;
  for (auto& p : *named) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) other.push_back(std::move(p));
  }
  if (other.empty()) return;
  log_event(LogLevel::Warn, kVitalLogTarget,
            fmt::format("{}: no .{} file matches source_path `{}` (source_format = \"{}\"), but {} file(s) of another "
                        "format do, such as {}: set source_format to their format; the register is read as empty",
                        label, extension, source_path, extension, other.size(), other.front().string()),
            {});
}

}  // namespace

bool source_active(const std::string& source_path) { return !trim_unicode(source_path).empty(); }

FileList dedup_paths(FileList paths) {
  FileList out;
  out.reserve(paths.size());
  std::vector<std::string> previous;
  for (auto& p : paths) {
    auto parts = path_components(p);
    if (!out.empty() && parts == previous) continue;
    previous = std::move(parts);
    out.push_back(std::move(p));
  }
  return out;
}

VitalResult<FileList> list_register_files(const config::PipelineConfig& config, const std::string& source_path,
                                          config::SourceFormat format, const FileSelectionLabels& labels) {
  const std::vector<std::string> roots = collect_path_values(config.base_path, config.base_paths);
  const std::string extension(config::source_format_word(format));
  if (format == config::SourceFormat::Sas7bdat) {
    KORVANE_ASSIGN_OR_RETURN_WITH(auto files, expand_path_spec(roots, source_path), CohortBuilderError::io);
    report_expanded_paths(labels.verbose_label, files.size(), source_path, roots.size());
    if (files.empty()) warn_of_other_formats(roots, source_path, extension, labels.verbose_label);
    return files;
  }
  const bool csv = format == config::SourceFormat::Csv;
  KORVANE_ASSIGN_OR_RETURN_WITH(auto files, expand_path_spec_with_extension(roots, source_path, extension),
                                CohortBuilderError::io);
  if (files.empty()) warn_of_other_formats(roots, source_path, extension, labels.verbose_label);
  std::stable_sort(files.begin(), files.end());
  auto [kept, dropped] = filter_files_by_study_years(dedup_paths(std::move(files)), config.study.data_start_year,
                                                     config.study.data_end_year);
  if (dropped > 0) {
    log_event(LogLevel::Info, kVitalLogTarget, csv ? labels.csv_skipped : labels.parquet_skipped,
              {{"skipped", dropped}});
  }
  return std::move(kept);
}

}  // namespace korvane::vital
