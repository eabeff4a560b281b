#include "stage/run_manifest.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "runtime/atomic_file.h"
#include "stage/json_text.h"
#include "stage/stage_failure.h"
#include "stage/stage_lifecycle.h"
#include "runtime/text.h"

namespace korvane {

using json::Value;

const std::vector<OutputDirectoryRecord>& stage_output_directories() {
  static const std::vector<OutputDirectoryRecord> table = {
      {"prepare", "core"},       {"prepare", "diagnostics"},    {"prepare", "cohort"},
      {"prepare", "vital"},      {"prepare", "lpr"},            {"prepare", "kvr"},
      {"prepare", "components"}, {"prepare", "prescriptions"},  {"prepare", "hospital_drugs"},
      {"prepare", "primary_sector"}, {"results", "datasets"},   {"results", "models"},
      {"results", "reports"},    {"results", "disclosure"},     {"results", "handoff"}};
  return table;
}

std::vector<std::string> stage_role_folders(std::string_view role) {
  std::vector<std::string> out;
  for (const auto& d : stage_output_directories()) {
    if (d.role == role) out.push_back(d.path);
  }
  return out;
}

std::string RunManifest::to_json() const {
  Value doc = Value::object();
  doc.add("generated_unix_seconds", Value::from_unsigned(generated_unix_seconds));
  doc.add("study_name", Value::from_string(study_name));
  doc.add("source_mode", Value::from_string(source_mode));
  doc.add("profile_id", Value::from_string(profile_id));
  doc.add("output_dir", Value::from_string(output_dir));
  doc.add("output_layout_version", Value::from_unsigned(output_layout_version));
  Value dirs = Value::array();
  for (const auto& d : output_directories) {
    Value rec = Value::object();
    rec.add("role", Value::from_string(d.role));
    rec.add("path", Value::from_string(d.path));
    dirs.push(std::move(rec));
  }
  doc.add("output_directories", std::move(dirs));
  Value step_list = Value::array();
  for (const auto& s : steps) {
    Value rec = Value::object();
    rec.add("name", Value::from_string(s.name));
    rec.add("requested", Value::from_bool(s.requested));
    rec.add("status", Value::from_string(s.status));
    rec.add("outputs", Value::string_list(s.outputs));
    step_list.push(std::move(rec));
  }
  doc.add("steps", std::move(step_list));
  Value file_list = Value::array();
  for (const auto& f : files) {
    Value rec = Value::object();
    rec.add("path", Value::from_string(f.path));
    rec.add("size_bytes", Value::from_unsigned(f.size_bytes));
    rec.add("modified_unix_seconds", Value::optional_unsigned(f.modified_unix_seconds));
    rec.add("producer_step", Value::optional_string(f.producer_step));
    rec.add("schema_version", Value::optional_unsigned(f.schema_version));
    rec.add("artifact_role", Value::optional_string(f.artifact_role));
    rec.add("downstream_consumers", Value::string_list(f.downstream_consumers));
    file_list.push(std::move(rec));
  }
  doc.add("files", std::move(file_list));
  return json::write_pretty(doc);
}

Result<std::vector<OutputFileRecord>> list_output_files(const std::filesystem::path& dir) {
  std::vector<OutputFileRecord> out;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) return fail(fmt::format("failed to list output directory {}: {}", dir.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    OutputFileRecord rec;
    rec.path = it->path().lexically_relative(dir).generic_string();
    rec.size_bytes = it->file_size(ec);
    auto mtime = std::filesystem::last_write_time(it->path(), ec);
    if (!ec) {
      auto sys = std::chrono::file_clock::to_sys(mtime);
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
      if (sys.time_since_epoch().count() >= 0) rec.modified_unix_seconds = static_cast<std::uint64_t>(secs);
    }
    out.push_back(std::move(rec));
  }
  if (ec) return fail(fmt::format("failed to list output directory {}: {}", dir.string(), ec.message()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

std::vector<RunManifestStep> run_manifest_steps(const StageConfig& config,
                                                const std::vector<OutputFileRecord>& files) {
  std::vector<RunManifestStep> steps;
  for (const auto& word : prepare_step_words()) {
    RunManifestStep step;
    step.name = word;
    for (const auto& f : files) {
      if (f.producer_step && *f.producer_step == word) step.outputs.push_back(f.path);
    }
    std::sort(step.outputs.begin(), step.outputs.end());
    step.outputs.erase(std::unique(step.outputs.begin(), step.outputs.end()), step.outputs.end());
    step.requested = !config.has_pipeline || config.steps.empty();
    for (const auto& entry : config.steps) {
      if (ascii_iequals(entry, "all") || ascii_iequals(entry, word)) {
        step.requested = true;
      }
    }
    step.status = !step.requested ? "not_requested" : step.outputs.empty() ? "requested_no_outputs" : "completed";
    steps.push_back(std::move(step));
  }
  return steps;
}

Status write_run_manifest_json(const std::filesystem::path& path, const RunManifest& manifest) {
  auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail(fmt::format("Failed to create run-manifest parent directory {}: {}", parent.string(),
                              ec.message()));
    }
  }
  auto written = write_file_atomic(path, manifest.to_json());
  if (!written) {
    return fail(fmt::format("Failed to write run manifest {}: {}", path.string(), written.error().to_string()));
  }
  return {};
}

Status write_prepare_run_manifest(const StageConfig& config, const std::filesystem::path& dir,
                                  const RunManifestHooks& hooks) {
  if (!hooks.inventory || !hooks.write_readmes) {
    return fail("the output inventory and README writer are not available yet");
  }
  KORVANE_ASSIGN_OR_RETURN(auto first, hooks.inventory(dir));
  std::vector<std::string> relative;
  for (const auto& f : first) relative.push_back(f.path);
  KORVANE_RETURN_IF_ERROR(hooks.write_readmes(dir, relative));
  KORVANE_ASSIGN_OR_RETURN(auto listing, hooks.inventory(dir));

  RunManifest manifest;
  manifest.generated_unix_seconds = unix_seconds_now();
  manifest.study_name = config.study_name;
  manifest.source_mode = config.source_mode();
  manifest.profile_id = config.profile_id;
  manifest.output_dir = utf8_lossy(dir.string());
  manifest.output_directories = stage_output_directories();
  manifest.steps = run_manifest_steps(config, listing);
  manifest.files = std::move(listing);
  auto path = dir / kRunManifestName;
  if (!is_valid_utf8(path.string())) {
    return fail(fmt::format("invalid path for run_manifest: path contains non-UTF-8 bytes: {}", path.string()));
  }
  return write_run_manifest_json(path, manifest);
}

}  // namespace korvane
