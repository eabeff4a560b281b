// What a stage read, recorded beside its manifest so that a later run can tell
// whether the files changed under an unchanged configuration.
//
// Each input file is stamped with its size and modification time (to the
// nanosecond); a file named by the configuration that does not exist is
// stamped as missing, so that its appearance counts as a change too. The
// stamps are written next to the stage manifest when a run completes and
// compared by the resume check of the next run: a completed manifest whose
// inputs have changed since is not resumed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace korvane {

inline constexpr std::string_view kPrepareInputsName = "prepare_inputs.json";
inline constexpr std::string_view kAnalysisInputsName = "analysis_inputs.json";

struct InputFileStamp {
  std::string path;  // as listed, "/" separators
  bool exists = false;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_unix_ns = 0;

  bool operator==(const InputFileStamp&) const = default;
};

struct InputStamps {
  std::vector<InputFileStamp> files;  // sorted by path, no repeats
  // What the completed run wrote: the files under the stage's output
  // folders, paths relative to the stage folder, sorted. Not in the digest.
  std::vector<InputFileStamp> outputs;

  // SHA-256 (lower-case hex) over every stamp, in order.
  std::string digest() const;
};

// Stamps the files, sorted by path with repeats dropped.
InputStamps stamp_input_files(const std::vector<std::filesystem::path>& files);

// Stamps every file under the sub-folders `folders` of the stage folder
// `dir` (as deep as they go), paths relative to `dir` with "/" separators,
// sorted; temporaries of unfinished writes are left out.
std::vector<InputFileStamp> stamp_output_files(const std::filesystem::path& dir,
                                               const std::vector<std::string>& folders);

// Writes the stamps as JSON through a temporary file.
Status write_input_stamps(const std::filesystem::path& path, const InputStamps& stamps);

// The stamps recorded at `path`; nothing when there is no such file or it is
// not a stamps file (both count as changed inputs).
std::optional<InputStamps> read_input_stamps(const std::filesystem::path& path);

// How the inputs recorded at `record` differ from `current`: the first
// difference, or that there is no record; nothing when they are the same.
std::optional<std::string> input_change_since(const std::filesystem::path& record, const InputStamps& current);

// How the outputs recorded at `record` differ from the files now under the
// stage folder `dir`: "no longer found: P" or "changed: P" for the first
// that differs; nothing when they are as written, or none are recorded.
std::optional<std::string> output_change_since(const std::filesystem::path& record, const std::filesystem::path& dir);

// The first difference between recorded and current stamps, for messages:
// "changed: P", "new: P", "no longer found: P"; nothing when equal.
std::optional<std::string> first_input_change(const InputStamps& recorded, const InputStamps& current);

}  // namespace korvane
