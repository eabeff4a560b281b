/*
 * Serialises a pipeline configuration to TOML and stores it under a name taken from its own
 * content, two private directory levels below the system's temporary directory. The text is
 * produced before the disk is touched, so a configuration that cannot be serialised leaves no
 * directory behind. Both levels pass through the same check, parent first, because mkdir creates
 * one level at a time.
 */
#include "config/runtime_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "config/digest.h"
#include "runtime/atomic_file.h"

namespace korvane::config {
namespace {

// Creates `dir` with mode 0700 when missing and checks that it is a real
// directory owned by the current user; tightens its mode when it is ours.
Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link under this name fails the directory test
  // below instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} exists and is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is owned by another user (uid {}); refusing to use it", dir.string(), st.st_uid));
  }
  // 077 selects the group and other bits: mode 0755 leaves 055 and is tightened, while 0700 leaves
  // 0 and skips the call.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  return dir;
}

}  // namespace

Result<std::filesystem::path> private_temp_subdir(std::string_view name) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  KORVANE_ASSIGN_OR_RETURN(auto base, ensure_private_dir(tmp / fmt::format("korvane-{}", ::geteuid())));
  return ensure_private_dir(base / std::string(name));
}

Result<std::string> write_runtime_config(const PipelineConfig& config, std::string_view dir_name,
                                         std::string_view label) {
  auto text = config.serialize_toml();
  if (!text) return fail(fmt::format("failed to serialize effective {} config: {}", label, text.error().message()));
  auto dir = private_temp_subdir(dir_name);
  if (!dir) return fail(fmt::format("failed to create runtime config directory: {}", dir.error().message()));
  // Equal text gives an equal name, so repeated runs with one configuration end at the same path.
  const std::filesystem::path path = *dir / fmt::format("pipeline.{}.toml", sha256_hex(*text).substr(0, 16));
  const std::string path_text = path.string();
  if (!is_valid_utf8(path_text)) return fail("runtime config path was not valid UTF-8");
  if (auto st = write_file_atomic(path, *text); !st) {
    return fail(fmt::format("failed to write runtime config {}: {}", path_text, st.error().message()));
  }
  return path_text;
}

}  // namespace korvane::config
