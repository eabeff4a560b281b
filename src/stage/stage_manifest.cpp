/*
 * Writes, reads and amends the JSON manifests of the prepare and analysis stages. Writing goes
 * from the inputs and an outcome through build_metadata and to_json to write_manifest_text.
 * Reading goes back through read_manifest_file and from_json, where small typed readers check each
 * value and the first error ends the parse. Both manifest types keep their metadata (status,
 * error, timing, host) in the same top-level object as their own fields, so from_json scans that
 * object twice, once for each group. Annotation joins the two paths: it reads a manifest, changes
 * its timing and writes it back.
 */
#include "stage/stage_manifest.h"

#include <cstdlib>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "runtime/atomic_file.h"
#include "runtime/text.h"
#include "runtime/settings.h"

namespace korvane {

using json::Kind;
using json::Value;

std::string_view stage_status_word(StageStatus status) {
  switch (status) {
    case StageStatus::Running: return "running";
    case StageStatus::Completed: return "completed";
    case StageStatus::Failed: return "failed";
  }
  // Reached only by a value outside the three enumerators.
  return "running";
}

namespace {

// Decided by the target the program was built for, not by asking the running system.
std::string_view build_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// As with the operating system, this is the build target: an x86_64 program run under emulation on
// an ARM machine still reports "x86_64".
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#else
  return "unknown";
#endif
}

// ---- writing ---------------------------------------------------------------

Value failure_value(const std::optional<StageFailure>& failure) {
  // The "error" member is present either way, as null when nothing failed; read_optional turns
  // that null back into an empty value.
  if (!failure) return Value::null();
  Value v = Value::object();
  v.add("kind", Value::from_string(std::string(stage_failure_kind_word(failure->kind))));
  v.add("message", Value::from_string(failure->message));
  return v;
}

// Appends the shared fields directly to the manifest's top level, not to a nested object. The
// names must match those in read_metadata, and a stage must not use one of them for a field of its
// own.
void add_metadata(Value& doc, const StageManifestMetadata& m) {
  doc.add("manifest_schema_version", Value::from_unsigned(m.manifest_schema_version));
  doc.add("orchestrator_version", Value::from_string(m.orchestrator_version));
  doc.add("status", Value::from_string(std::string(stage_status_word(m.status))));
  doc.add("error", failure_value(m.error));
  Value exec = Value::object();
  exec.add("started_unix_seconds", Value::optional_unsigned(m.execution.started_unix_seconds));
  exec.add("completed_unix_seconds", Value::optional_unsigned(m.execution.completed_unix_seconds));
  exec.add("duration_ms", Value::optional_unsigned(m.execution.duration_ms));
  doc.add("execution", std::move(exec));
  if (m.host) {
    Value host = Value::object();
    host.add("hostname", Value::optional_string(m.host->hostname));
    host.add("os", Value::from_string(m.host->os));
    host.add("arch", Value::from_string(m.host->arch));
    doc.add("host", std::move(host));
  } else {
    doc.add("host", Value::null());
  }
}

StageManifestMetadata build_metadata(const StageManifestOutcome& outcome, const StageExecutionMetadata& timing) {
  StageManifestMetadata m;
  m.status = outcome.status;
  // A failed manifest always carries an error: without a given failure it gets an internal one
  // with an empty message. A failure attached to a running or completed outcome is not recorded.
  if (outcome.status == StageStatus::Failed) {
    m.error = outcome.failure.value_or(StageFailure{StageFailureKind::Internal, ""});
  }
  m.execution = timing;
  m.host = HostMetadata{manifest_host_name(), std::string(build_os()), std::string(build_arch())};
  return m;
}

Result<std::filesystem::path> write_manifest_text(const std::filesystem::path& path, const std::string& text) {
  auto written = write_file_atomic(path, text);
  if (!written) {
    return fail(fmt::format("Failed to write manifest {}: {}", path.string(), written.error().to_string()));
  }
  return path;
}

// ---- reading ---------------------------------------------------------------

std::unexpected<Error> invalid_type(const Value& v, std::string_view expected) {
  return fail(json::located(fmt::format("invalid type: {}, expected {}", json::describe(v), expected), v));
}

// Accepts an integer from 0 to `max`, and `type` only names the expected type in messages. With
// the u32 limit, 4294967295 passes while 4294967296 and -1 are invalid values; a string or null is
// an invalid type instead.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view type) {
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_value > max) {
      return fail(json::located(fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_value, type), v));
    }
    return v.unsigned_value;
  }
  if (v.kind == Kind::Negative) {
    return fail(json::located(fmt::format("invalid value: integer `{}`, expected {}", v.negative_value, type), v));
  }
  return invalid_type(v, type);
}

Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::string> read_text(const Value& v) {
  if (v.kind != Kind::String) return invalid_type(v, "a string");
  return v.text;
}

Result<std::vector<std::string>> read_text_list(const Value& v) {
  if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v.items) {
    // The first element that is not a string fails the whole list.
    KORVANE_ASSIGN_OR_RETURN(auto text, read_text(item));
    out.push_back(std::move(text));
  }
  return out;
}

template <class T, class F>
Result<std::optional<T>> read_optional(const Value* v, F&& reader) {
  // A missing member and an explicit null both mean "no value". Any other value must satisfy the
  // reader, so a wrong type is an error and not an empty result.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  KORVANE_ASSIGN_OR_RETURN(T value, reader(*v));
  return std::optional<T>(std::move(value));
}

// A unit variant: the word, or a one-member object {word: null | {}}.
template <class E>
Result<E> read_word(const Value& v, std::initializer_list<std::pair<std::string_view, E>> words) {
  const Value* word = &v;
  if (v.kind == Kind::Object) {
    // In the object form the single key is the word: {"failed": null} and {"failed": {}} both read
    // as "failed", while an object with no member or with two is rejected.
    if (v.members.size() != 1) return invalid_type(v, "map with a single key");
    const Value& inner = v.members.front().second;
    bool unit = inner.is_null() || (inner.kind == Kind::Object && inner.members.empty());
    for (const auto& [w, e] : words) {
      if (w == v.members.front().first) {
        // The content is judged only once the key is known, so {"failed": 1} complains about the
        // content, but an unknown key with the same content is reported as an unknown variant.
        if (!unit) return invalid_type(inner, "unit variant");
        return e;
      }
    }
    std::string accepted;
    for (const auto& [w, e] : words) accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", w);
    return fail(json::located(
        fmt::format("unknown variant `{}`, expected one of {}", v.members.front().first, accepted), v));
  }
  if (v.kind != Kind::String) return invalid_type(v, "string or map");
  for (const auto& [w, e] : words) {
    if (w == word->text) return e;
  }
  // Lists the words in table order for the message, for example "`running`, `completed`,
  // `failed`".
  std::string accepted;
  for (const auto& [w, e] : words) accepted += fmt::format("{}`{}`", accepted.empty() ? "" : ", ", w);
  return fail(json::located(fmt::format("unknown variant `{}`, expected one of {}", v.text, accepted), v));
}

Result<StageStatus> read_status(const Value& v) {
  return read_word<StageStatus>(
      v, {{"running", StageStatus::Running}, {"completed", StageStatus::Completed}, {"failed", StageStatus::Failed}});
}

Result<StageFailureKind> read_kind(const Value& v) {
  return read_word<StageFailureKind>(v, {{"config", StageFailureKind::Config},
                                         {"validation", StageFailureKind::Validation},
                                         {"io", StageFailureKind::Io},
                                         {"execution", StageFailureKind::Execution},
                                         {"external", StageFailureKind::External},
                                         {"internal", StageFailureKind::Internal}});
}

// Members of `obj` whose key is one of `known`, each at most once.
Result<std::vector<const Value*>> take_fields(const Value& obj, const std::vector<std::string_view>& known) {
  // The result runs parallel to `known`: slot i holds the value of known[i], or nullptr if the
  // object lacks it. The pointers refer into `obj`, which must outlive them and stay unchanged.
  // Keys outside `known` are skipped, which lets a stage and read_metadata each pick their own
  // fields from the same document.
  std::vector<const Value*> out(known.size(), nullptr);
  for (const auto& [key, value] : obj.members) {
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i] != key) continue;
      // A member whose value is null still fills its slot, so a repeated key is caught even when
      // the first value was null.
      if (out[i] != nullptr) return fail(json::located(fmt::format("duplicate field `{}`", key), value));
      out[i] = &value;
    }
  }
  return out;
}

std::unexpected<Error> missing(const Value& obj, std::string_view field) {
  return fail(json::located(fmt::format("missing field `{}`", field), obj));
}

// A record given as an object or as an array of its values in field order.
// Fields beyond the array's length are nullptr.
Result<std::vector<const Value*>> record_fields(const Value& v, const std::vector<std::string_view>& names,
                                                std::string_view expected, std::size_t required_len) {
  // The object form does not apply `required_len`; a missing field comes back as nullptr and the
  // caller has to check for it.
  if (v.kind == Kind::Object) return take_fields(v, names);
  if (v.kind == Kind::Array) {
    if (v.items.size() > names.size()) {
      return fail(json::located(fmt::format("invalid length {}, expected fewer elements in array", v.items.size()), v));
    }
    // Only the array form has a minimum length. An array between `required_len` and the number of
    // names is accepted, and the slots past its end stay nullptr.
    if (v.items.size() < required_len) {
      return fail(json::located(
          fmt::format("invalid length {}, expected {} with {} elements", v.items.size(), expected, names.size()), v));
    }
    std::vector<const Value*> out(names.size(), nullptr);
    for (std::size_t i = 0; i < v.items.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  return invalid_type(v, expected);
}

Result<StageFailure> read_failure(const Value& v) {
  KORVANE_ASSIGN_OR_RETURN(auto f, record_fields(v, {"kind", "message"}, "struct StageFailure", 2));
  // These checks serve the object form; an array that got this far has exactly two elements, so
  // ["io", "disk full"] fills both slots.
  if (f[0] == nullptr) return missing(v, "kind");
  if (f[1] == nullptr) return missing(v, "message");
  KORVANE_ASSIGN_OR_RETURN(auto kind, read_kind(*f[0]));
  KORVANE_ASSIGN_OR_RETURN(auto message, read_text(*f[1]));
  return StageFailure{kind, std::move(message)};
}

Result<HostMetadata> read_host(const Value& v) {
  // The host name is optional only in the object form, where it may be left out. The array form
  // needs all three elements, with null in first place for an unknown host name.
  KORVANE_ASSIGN_OR_RETURN(auto f, record_fields(v, {"hostname", "os", "arch"}, "struct HostMetadata", 3));
  if (f[1] == nullptr) return missing(v, "os");
  if (f[2] == nullptr) return missing(v, "arch");
  HostMetadata h;
  KORVANE_ASSIGN_OR_RETURN(h.hostname, read_optional<std::string>(f[0], read_text));
  KORVANE_ASSIGN_OR_RETURN(h.os, read_text(*f[1]));
  KORVANE_ASSIGN_OR_RETURN(h.arch, read_text(*f[2]));
  return h;
}

Result<StageExecutionMetadata> read_execution(const Value& v) {
  // With a minimum length of 0, both {} and [] give a record with no times, and [1700000000] sets
  // the start alone.
  KORVANE_ASSIGN_OR_RETURN(
      auto f, record_fields(v, {"started_unix_seconds", "completed_unix_seconds", "duration_ms"},
                            "struct StageExecutionMetadata", 0));
  StageExecutionMetadata e;
  KORVANE_ASSIGN_OR_RETURN(e.started_unix_seconds, read_optional<std::uint64_t>(f[0], read_u64));
  KORVANE_ASSIGN_OR_RETURN(e.completed_unix_seconds, read_optional<std::uint64_t>(f[1], read_u64));
  KORVANE_ASSIGN_OR_RETURN(e.duration_ms, read_optional<std::uint64_t>(f[2], read_u64));
  return e;
}

Result<StageManifestMetadata> read_metadata(const Value& doc) {
  KORVANE_ASSIGN_OR_RETURN(
      auto f,
      take_fields(doc, {"manifest_schema_version", "orchestrator_version", "status", "error", "execution", "host"}));
  // Only the first three fields are required. A manifest without "error", "execution" or "host"
  // still loads with those parts at their defaults.
  if (f[0] == nullptr) return missing(doc, "manifest_schema_version");
  if (f[1] == nullptr) return missing(doc, "orchestrator_version");
  if (f[2] == nullptr) return missing(doc, "status");
  StageManifestMetadata m;
  KORVANE_ASSIGN_OR_RETURN(const auto schema_version,
                           read_unsigned(*f[0], std::numeric_limits<std::uint32_t>::max(), "u32"));
  // The cast cannot lose bits, since read_unsigned has already refused anything above the 32-bit
  // maximum.
  m.manifest_schema_version = static_cast<std::uint32_t>(schema_version);
  KORVANE_ASSIGN_OR_RETURN(m.orchestrator_version, read_text(*f[1]));
  KORVANE_ASSIGN_OR_RETURN(m.status, read_status(*f[2]));
  KORVANE_ASSIGN_OR_RETURN(m.error, read_optional<StageFailure>(f[3], read_failure));
  // Unlike "error" and "host", this field may be absent but not null: a null reaches
  // read_execution and fails there as an invalid type.
  if (f[4] != nullptr) {
    KORVANE_ASSIGN_OR_RETURN(m.execution, read_execution(*f[4]));
  }
  KORVANE_ASSIGN_OR_RETURN(m.host, read_optional<HostMetadata>(f[5], read_host));
  return m;
}

Result<Value> parse_document(std::string_view text, std::string_view expected) {
  KORVANE_ASSIGN_OR_RETURN(auto doc, json::parse(text));
  // The root must be an object. The array form that record_fields allows applies to the nested
  // failure, host and execution records only.
  if (doc.kind != Kind::Object) return invalid_type(doc, expected);
  return doc;
}

// Tells "no manifest" from "unusable manifest": the first is a successful empty result, the second
// an error naming the path. M supplies the from_json that parses the text.
template <class M>
Result<std::optional<M>> read_manifest_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto found = std::filesystem::status(path, ec);
  // A path whose status cannot be determined counts as having no manifest, just like one that does
  // not exist.
  if (ec || !std::filesystem::exists(found)) return std::optional<M>{};
  // A directory exists, so it passes the check above; it is refused here with the same "Failed to
  // read manifest" wording as a failed read.
  if (std::filesystem::is_directory(path, ec)) {
    return fail(fmt::format("Failed to read manifest {}: {}", path.string(),
                            std::make_error_code(std::errc::is_a_directory).message()));
  }
  auto text = read_file(path);
  if (!text) return fail(fmt::format("Failed to read manifest {}: {}", path.string(), text.error().to_string()));
  auto manifest = M::from_json(*text);
  if (!manifest) {
    return fail(fmt::format("Failed to parse manifest {}: {}", path.string(), manifest.error().to_string()));
  }
  return std::optional<M>(std::move(*manifest));
}

// Replaces the recorded duration, saturated to 64 bits. The completion time is only filled in when
// it is missing and the stage has ended, so a time recorded by the run itself is kept and a
// manifest still marked running gets none.
void set_annotation(StageManifestMetadata& m, DurationMs elapsed_ms) {
  m.execution.duration_ms = saturate_u64(elapsed_ms);
  if (m.status != StageStatus::Running && !m.execution.completed_unix_seconds) {
    m.execution.completed_unix_seconds = unix_seconds_now();
  }
}

template <class M>
Status annotate(const std::filesystem::path& dir, std::string_view name, DurationMs elapsed_ms) {
  auto path = dir / name;
  KORVANE_ASSIGN_OR_RETURN(auto manifest, read_manifest_file<M>(path));
  // With no manifest there is nothing to amend; this succeeds without creating one.
  if (!manifest) return {};
  set_annotation(manifest->metadata, elapsed_ms);
  // The file is rebuilt from the parsed fields, so members this code does not know are lost, while
  // the generation time, status and error are carried over. A manifest that cannot be parsed has
  // returned an error before this point and is left as it was.
  KORVANE_RETURN_IF_ERROR(write_manifest_text(path, manifest->to_json()));
  return {};
}

}  // namespace

std::optional<std::string> manifest_host_name() {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    auto value = settings::environment_value(name);
    // An unset variable or one that is not valid UTF-8 passes the search on to the next name.
    if (!value || !is_valid_utf8(*value)) continue;
    // A blank value ends the search instead: with HOSTNAME set to spaces the result is empty even
    // if COMPUTERNAME holds a name.
    if (is_blank(*value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Resolves links and relative parts where it can. std::filesystem::canonical needs an existing
// path, so for a file not yet written, or a resolved path that is not valid UTF-8, the text is the
// path as given, which may be relative.
std::string canonical_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (!ec) {
    auto text = resolved.string();
    if (is_valid_utf8(text)) return text;
  }
  return path.string();
}

// ---- prepare manifest --------------------------------------------------------

std::string PrepareStageManifest::to_json() const {
  // The member names must match the table in from_json. Optional fields without a value are still
  // handed over, so that they read back as empty.
  Value doc = Value::object();
  doc.add("generated_unix_seconds", Value::from_unsigned(generated_unix_seconds));
  doc.add("config_sha256", Value::optional_string(config_sha256));
  doc.add("config_path", Value::from_string(config_path));
  doc.add("output_dir", Value::from_string(output_dir));
  doc.add("source_mode", Value::optional_string(source_mode));
  doc.add("profile_id", Value::optional_string(profile_id));
  doc.add("run_manifest_path", Value::from_string(run_manifest_path));
  doc.add("forced_steps", Value::string_list(forced_steps));
  doc.add("required_analysis_inputs", Value::string_list(required_analysis_inputs));
  add_metadata(doc, metadata);
  return json::write_pretty(doc);
}

Result<PrepareStageManifest> PrepareStageManifest::from_json(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(auto doc, parse_document(text, "struct PrepareStageManifest"));
  // The position of a name here is its index in `f` below, so inserting or moving one means
  // renumbering both the required list and each read.
  static const std::vector<std::string_view> names = {
      "generated_unix_seconds", "config_sha256", "config_path",    "output_dir",
      "source_mode",            "profile_id",    "run_manifest_path", "forced_steps",
      "required_analysis_inputs"};
  KORVANE_ASSIGN_OR_RETURN(auto f, take_fields(doc, names));
  // The required fields by position. The others, 1 (config_sha256), 4 (source_mode) and 5
  // (profile_id), may be missing or null.
  for (std::size_t i : {0, 2, 3, 6, 7, 8}) {
    if (f[i] == nullptr) return missing(doc, names[i]);
  }
  PrepareStageManifest m;
  KORVANE_ASSIGN_OR_RETURN(m.generated_unix_seconds, read_u64(*f[0]));
  KORVANE_ASSIGN_OR_RETURN(m.config_sha256, read_optional<std::string>(f[1], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.config_path, read_text(*f[2]));
  KORVANE_ASSIGN_OR_RETURN(m.output_dir, read_text(*f[3]));
  KORVANE_ASSIGN_OR_RETURN(m.source_mode, read_optional<std::string>(f[4], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.profile_id, read_optional<std::string>(f[5], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.run_manifest_path, read_text(*f[6]));
  KORVANE_ASSIGN_OR_RETURN(m.forced_steps, read_text_list(*f[7]));
  KORVANE_ASSIGN_OR_RETURN(m.required_analysis_inputs, read_text_list(*f[8]));
  // Scans the same document again for the shared fields. It comes last, so when both groups hold a
  // bad value, the stage's own field is the one reported.
  KORVANE_ASSIGN_OR_RETURN(m.metadata, read_metadata(doc));
  return m;
}

Result<std::filesystem::path> PrepareStageManifest::write(const PrepareManifestInputs& inputs,
                                                          const StageManifestOutcome& outcome,
                                                          const StageExecutionMetadata& timing) {
  std::error_code ec;
  // A completed stage must have left its run manifest behind; otherwise nothing is written and the
  // stage manifest keeps its earlier state. For a running or failed outcome that file may not
  // exist yet, so it is not checked.
  if (outcome.status == StageStatus::Completed) {
    auto found = std::filesystem::status(inputs.run_manifest_path, ec);
    if (ec || !std::filesystem::exists(found)) {
      return fail(fmt::format("Expected prepare run manifest not found: {}", inputs.run_manifest_path.string()));
    }
  } else {
    // The running manifest may be the first file in the directory. An existing directory is not an
    // error here.
    std::filesystem::create_directories(inputs.output_dir, ec);
    if (ec) return fail(fmt::format("Failed to create prepare output directory: {}", ec.message()));
  }
  PrepareStageManifest m;
  m.generated_unix_seconds = unix_seconds_now();
  m.config_sha256 = inputs.config_sha256;
  // The paths are resolved after the directory was created, so the output directory gets its
  // canonical form even on a first run. The run manifest may still be missing then, and its path
  // is stored as given.
  m.config_path = canonical_path_text(inputs.config_path);
  m.output_dir = canonical_path_text(inputs.output_dir);
  m.source_mode = inputs.source_mode;
  m.profile_id = inputs.profile_id;
  m.run_manifest_path = canonical_path_text(inputs.run_manifest_path);
  m.forced_steps = inputs.forced_steps;
  m.required_analysis_inputs = inputs.required_analysis_inputs;
  m.metadata = build_metadata(outcome, timing);
  return write_manifest_text(inputs.output_dir / kPrepareManifestName, m.to_json());
}

Result<std::optional<PrepareStageManifest>> PrepareStageManifest::read(const std::filesystem::path& path) {
  return read_manifest_file<PrepareStageManifest>(path);
}

// ---- analysis manifest -------------------------------------------------------

std::string AnalysisStageManifest::to_json() const {
  // Shares the first fields and the metadata with the prepare manifest, and adds the input
  // directory, the command with its arguments and the prepare manifest it builds on.
  Value doc = Value::object();
  doc.add("generated_unix_seconds", Value::from_unsigned(generated_unix_seconds));
  doc.add("config_sha256", Value::optional_string(config_sha256));
  doc.add("config_path", Value::from_string(config_path));
  doc.add("input_dir", Value::from_string(input_dir));
  doc.add("output_dir", Value::from_string(output_dir));
  doc.add("source_mode", Value::optional_string(source_mode));
  doc.add("profile_id", Value::optional_string(profile_id));
  doc.add("command_bin", Value::from_string(command_bin));
  doc.add("command_args", Value::string_list(command_args));
  doc.add("prepare_manifest_path", Value::optional_string(prepare_manifest_path));
  add_metadata(doc, metadata);
  return json::write_pretty(doc);
}

Result<AnalysisStageManifest> AnalysisStageManifest::from_json(std::string_view text) {
  KORVANE_ASSIGN_OR_RETURN(auto doc, parse_document(text, "struct AnalysisStageManifest"));
  static const std::vector<std::string_view> names = {
      "generated_unix_seconds", "config_sha256", "config_path", "input_dir",    "output_dir",
      "source_mode",            "profile_id",    "command_bin", "command_args", "prepare_manifest_path"};
  KORVANE_ASSIGN_OR_RETURN(auto f, take_fields(doc, names));
  // The required fields by position, as in the prepare manifest. Positions 1 (config_sha256), 5
  // (source_mode), 6 (profile_id) and 9 (prepare_manifest_path) are optional.
  for (std::size_t i : {0, 2, 3, 4, 7, 8}) {
    if (f[i] == nullptr) return missing(doc, names[i]);
  }
  AnalysisStageManifest m;
  KORVANE_ASSIGN_OR_RETURN(m.generated_unix_seconds, read_u64(*f[0]));
  KORVANE_ASSIGN_OR_RETURN(m.config_sha256, read_optional<std::string>(f[1], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.config_path, read_text(*f[2]));
  KORVANE_ASSIGN_OR_RETURN(m.input_dir, read_text(*f[3]));
  KORVANE_ASSIGN_OR_RETURN(m.output_dir, read_text(*f[4]));
  KORVANE_ASSIGN_OR_RETURN(m.source_mode, read_optional<std::string>(f[5], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.profile_id, read_optional<std::string>(f[6], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.command_bin, read_text(*f[7]));
  KORVANE_ASSIGN_OR_RETURN(m.command_args, read_text_list(*f[8]));
  KORVANE_ASSIGN_OR_RETURN(m.prepare_manifest_path, read_optional<std::string>(f[9], read_text));
  KORVANE_ASSIGN_OR_RETURN(m.metadata, read_metadata(doc));
  return m;
}

Result<std::filesystem::path> AnalysisStageManifest::write(const AnalysisManifestInputs& inputs,
                                                           const StageManifestOutcome& outcome,
                                                           const StageExecutionMetadata& timing) {
  std::error_code ec;
  // Done for each outcome, completed included. No result file is checked first, unlike in the
  // prepare manifest.
  std::filesystem::create_directories(inputs.output_dir, ec);
  if (ec) return fail(fmt::format("Failed to create analysis output directory: {}", ec.message()));
  AnalysisStageManifest m;
  m.generated_unix_seconds = unix_seconds_now();
  m.config_sha256 = inputs.config_sha256;
  m.config_path = canonical_path_text(inputs.config_path);
  m.input_dir = canonical_path_text(inputs.input_dir);
  m.output_dir = canonical_path_text(inputs.output_dir);
  m.source_mode = inputs.source_mode;
  m.profile_id = inputs.profile_id;
  m.command_bin = inputs.command_bin;
  m.command_args = inputs.command_args;
  // Left empty when the inputs name no prepare manifest, so that an absent path is not confused
  // with an empty one.
  if (inputs.prepare_manifest_path) m.prepare_manifest_path = canonical_path_text(*inputs.prepare_manifest_path);
  m.metadata = build_metadata(outcome, timing);
  return write_manifest_text(inputs.output_dir / kAnalysisManifestName, m.to_json());
}

Result<std::optional<AnalysisStageManifest>> AnalysisStageManifest::read(const std::filesystem::path& path) {
  return read_manifest_file<AnalysisStageManifest>(path);
}

// The signature matches the `annotate` parameter of finish_stage_call, so a driver can pass this
// function directly and the file name stays hidden here.
Status annotate_prepare_manifest(const std::filesystem::path& dir, DurationMs elapsed_ms) {
  return annotate<PrepareStageManifest>(dir, kPrepareManifestName, elapsed_ms);
}

// The counterpart for the analysis stage. The type and the file name must belong together, because
// the file is parsed and rewritten as that type.
Status annotate_analysis_manifest(const std::filesystem::path& dir, DurationMs elapsed_ms) {
  return annotate<AnalysisStageManifest>(dir, kAnalysisManifestName, elapsed_ms);
}

}  // namespace korvane
