// Files written under a temporary name in the target directory and renamed
// into place when complete: a failed or killed run never leaves a truncated
// file under the final name, and never destroys the previous good one.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvane {

class AtomicFile {
 public:
  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  // Creates "<dir>/.<name>.tmp-<unique>" exclusively; the parent directory
  // must exist.
  static Result<AtomicFile> create(const std::filesystem::path& target);

  Status write(std::string_view bytes);
  // Flushes, syncs and renames the temporary file onto the target.
  Status commit();
  // Removes the temporary file; the target is left as it was.
  void abandon();

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return temp_; }
  std::FILE* stream() { return file_; }
  std::uint64_t bytes_written() const { return written_; }

 private:
  void start_writeback();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::FILE* file_ = nullptr;
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // bytes whose write-back has been started
};

// Writes `bytes` to `target` through an AtomicFile.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The operating system's own text in an error of AtomicFile or
// write_file_atomic for `target` ("No such file or directory"), for callers
// whose message names the file themselves; the whole message when it carries
// none.
std::string system_error_text(const Error& error, const std::filesystem::path& target);

// Removes, under `dir` and its subdirectories, the temporary files that
// AtomicFile left behind in runs that were killed or crashed: names of the
// form ".<name>.tmp-<pid>-..." whose process no longer runs. Files of a live
// process are left alone. Returns how many were removed; unreadable
// directories are skipped.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);
// Whether a file name is that of an AtomicFile temporary
// (".<name>.tmp-<pid>-<n>-<hex>"), finished or not.
bool is_temporary_name(std::string_view name);
// The same for the temporary files of one target (".<name>.tmp-...").
std::size_t remove_stale_temporaries_of(const std::filesystem::path& target);

// Reads a whole file; the error names the path.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace korvane
