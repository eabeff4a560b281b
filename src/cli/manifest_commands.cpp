/*
 * Prints one JSON manifest in normalised form, or compares two and lists where they differ. Both
 * commands read their input as UTF-8 text, parse it, build the whole result as a string and only
 * then open an output, so bad input leaves an existing output file untouched. The result goes
 * either to the context's stream or to the file named by the arguments, and a completion event is
 * emitted just for the file case. Errors are wrapped on the way up with the step and the path
 * concerned.
 */
#include "cli/manifest_commands.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "cli/output_file.h"
#include "runtime/atomic_file.h"
#include "runtime/console.h"
#include "runtime/logging.h"
#include "runtime/text.h"
#include "stage/stage_manifest.h"

namespace korvane::cli {
namespace {

using json::Kind;
using json::Value;

// Sorted keys make two objects with the same members print alike, whatever order the files had
// them in.
std::string compact(const Value& v) { return json::write_compact(v, /*sort_keys=*/true); }

// Members by key in ascending byte order; a repeated key keeps its last value.
std::map<std::string, const Value*> members_by_key(const Value& v) {
  // The map points into `v.members` and owns no values, so `v` must outlive it and stay unchanged.
  // Assigning through the key is what lets a later duplicate win.
  std::map<std::string, const Value*> out;
  for (const auto& [key, value] : v.members) out[key] = &value;
  return out;
}

// Reads a whole file that must be UTF-8 text.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Writes `text` to `output`, creating its parent directory first.
Status write_output(const std::filesystem::path& output, const std::string& text, std::string_view dir_error,
                    std::string_view write_error) {
  // A bare file name has an empty parent path; there is no directory to create then, and the call
  // is skipped.
  auto parent = output.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // The message templates arrive as parameters, so fmt checks them at run time. Callers must
    // pass two placeholders at most: first the path, then the system's text.
    if (ec) return fail(fmt::format(fmt::runtime(dir_error), parent.string(), ec.message()));
  }
  auto written = write_output_file(output, text);
  if (!written) return fail(fmt::format(fmt::runtime(write_error), output.string(), written.error().to_string()));
  return {};
}

// Writes `text` and a line break to standard output and flushes it; a failed
// write or flush is reported with `write_error` naming "stdout".
Status write_stdout(std::ostream& out, const std::string& text, std::string_view write_error) {
  // Cleared first so that a failure which sets no errno is reported as "write error" and not with
  // the text of some earlier call.
  errno = 0;
  out << text << '\n';
  out.flush();
  if (!out) {
    return fail(fmt::format(fmt::runtime(write_error), "stdout", errno != 0 ? std::strerror(errno) : "write error"));
  }
  return {};
}

}  // namespace

// Walks both values together and extends the path at each level. Equal parts add nothing, so an
// empty `lines` afterwards means no difference was found.
void diff_json_values(const std::string& path, const Value& left, const Value& right,
                      std::vector<std::string>& lines) {
  if (left.kind == Kind::Array && right.kind == Kind::Array) {
    // Running to the longer length reports the surplus items. Since items pair up by index, an
    // insertion at the front shifts the rest: [1,2] against [0,1,2] gives changes at [0] and [1]
    // and an addition at [2].
    std::size_t n = std::max(left.items.size(), right.items.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::string p = fmt::format("{}[{}]", path, i);
      if (i < left.items.size() && i < right.items.size()) {
        diff_json_values(p, left.items[i], right.items[i], lines);
      } else if (i < left.items.size()) {
        lines.push_back(fmt::format("{}: removed (left={})", p, compact(left.items[i])));
      } else {
        lines.push_back(fmt::format("{}: added (right={})", p, compact(right.items[i])));
      }
    }
    return;
  }
  if (left.kind == Kind::Object && right.kind == Kind::Object) {
    auto l = members_by_key(left);
    auto r = members_by_key(right);
    // Bit 1 marks a key on the left, bit 2 one on the right, so 3 means both. For {"a":1,"b":2}
    // against {"b":3,"c":4} the marks are a=1, b=3, c=2: a was removed, b is compared further, c
    // was added.
    std::map<std::string, int> keys;
    for (const auto& [k, v] : l) keys[k] |= 1;
    for (const auto& [k, v] : r) keys[k] |= 2;
    for (const auto& [k, sides] : keys) {
      std::string p = fmt::format("{}.{}", path, k);
      if (sides == 3) {
        // Indexing cannot insert a null entry here, because the marks prove that the key exists in
        // the map being read.
        diff_json_values(p, *l[k], *r[k], lines);
      } else if (sides == 1) {
        lines.push_back(fmt::format("{}: removed (left={})", p, compact(*l[k])));
      } else {
        lines.push_back(fmt::format("{}: added (right={})", p, compact(*r[k])));
      }
    }
    return;
  }
  // Reached by scalars and by values of different kinds; an array against an object is reported
  // whole on one line.
  if (!json::equal(left, right)) {
    lines.push_back(fmt::format("{}: left={} right={}", path, compact(left), compact(right)));
  }
}

std::string manifest_inspect_text(const Value& value) { return json::write_pretty(value, /*sort_keys=*/true); }

Status run_manifest_inspect(const CommonManifestInspectArgs& args, CommandContext& ctx) {
  auto manifest = args.output_dir /
                  (args.stage == ManifestStage::Prepare ? kPrepareManifestName : kAnalysisManifestName);
  auto text = read_text(manifest);
  if (!text) return fail(fmt::format("failed to read manifest {}: {}", manifest.string(), text.error().to_string()));
  auto value = json::parse(*text);
  if (!value) {
    return fail(fmt::format("failed to parse manifest {}: {}", manifest.string(), value.error().to_string()));
  }
  std::string pretty = manifest_inspect_text(*value);
  // Without an output file the text gets a final line break from write_stdout() and no event
  // follows. A file receives the text as it was built.
  if (!args.output) {
    KORVANE_RETURN_IF_ERROR(write_stdout(ctx.out, pretty, "failed to write manifest output {}: {}"));
    return {};
  }
  KORVANE_RETURN_IF_ERROR(write_output(*args.output, pretty, "failed to create manifest output directory {}: {}",
                                       "failed to write manifest output {}: {}"));
  emit_ui_event("manifest-inspect", "done",
                {"manifest=" + display_path(manifest.string()), "output=" + display_path(args.output->string())});
  return {};
}

// Both files are read before either is parsed, so an unreadable right file is reported ahead of a
// syntax error in the left one.
Status run_manifest_diff(const CommonManifestDiffArgs& args, CommandContext& ctx) {
  auto left_text = read_text(args.left);
  if (!left_text) {
    return fail(fmt::format("failed to read left manifest {}: {}", args.left.string(), left_text.error().to_string()));
  }
  auto right_text = read_text(args.right);
  if (!right_text) {
    return fail(
        fmt::format("failed to read right manifest {}: {}", args.right.string(), right_text.error().to_string()));
  }
  auto left = json::parse(*left_text);
  if (!left) {
    return fail(fmt::format("failed to parse left manifest {}: {}", args.left.string(), left.error().to_string()));
  }
  auto right = json::parse(*right_text);
  if (!right) {
    return fail(fmt::format("failed to parse right manifest {}: {}", args.right.string(), right.error().to_string()));
  }
  std::vector<std::string> lines;
  // "$" stands for the document root, so a nested line starts like "$.stages[0].name".
  diff_json_values("$", *left, *right, lines);
  if (lines.empty()) lines.push_back("No differences.");
  // Line breaks go between lines and not after the last one, because write_stdout() adds its own.
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += lines[i];
  }
  if (!args.output) {
    KORVANE_RETURN_IF_ERROR(write_stdout(ctx.out, joined, "failed to write manifest diff output {}: {}"));
    return {};
  }
  KORVANE_RETURN_IF_ERROR(write_output(*args.output, joined, "failed to create manifest diff output directory {}: {}",
                                       "failed to write manifest diff output {}: {}"));
  emit_ui_event("manifest-diff", "done",
                {"left=" + display_path(args.left.string()), "right=" + display_path(args.right.string()),
                 "output=" + display_path(args.output->string())});
  return {};
}

}  // namespace korvane::cli
