#include "runtime/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace korvane {

namespace {

// The messages that carry the system's text after the path.
constexpr std::string_view kCreateFailed = "failed to create ";
constexpr std::string_view kWriteFailed = "failed to write ";
constexpr std::string_view kRenameFailed = "failed to rename into ";

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{}-{:x}", ::getpid(), counter.fetch_add(1), rng() & 0xffffffffu);
}

// The process id of a temporary name ".<name>.tmp-<pid>-<n>-<hex>", or 0
// when the name is not one of ours.
pid_t temporary_owner(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return 0;
  std::string_view rest = name.substr(mark + 5);
  // <pid>-<counter>-<hex>
  const auto first = rest.find('-');
  if (first == std::string_view::npos || first == 0) return 0;
  const auto second = rest.find('-', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 >= rest.size()) return 0;
  auto all_of = [](std::string_view text, auto pred) {
    for (char c : text) {
      if (!pred(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (!all_of(rest.substr(0, first), ::isdigit) || !all_of(rest.substr(first + 1, second - first - 1), ::isdigit) ||
      !all_of(rest.substr(second + 1), ::isxdigit)) {
    return 0;
  }
  if (first > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, first))));
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A temporary file of a writer that no longer runs.
bool is_stale_temporary(const std::string& name) {
  const pid_t owner = temporary_owner(name);
  return owner > 0 && owner != ::getpid() && !process_runs(owner);
}

}  // namespace

bool is_temporary_name(std::string_view name) { return temporary_owner(name) != 0; }

std::size_t remove_stale_temporaries(const std::filesystem::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied,
                                                   ec);
  if (ec) return 0;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (!is_stale_temporary(it->path().filename().string())) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temporaries_of(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".tmp-";
  const auto dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !is_stale_temporary(name)) continue;
    std::error_code remove_ec;
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::move(other.temp_)), file_(other.file_),
      written_(other.written_), writeback_from_(other.writeback_from_) {
  other.file_ = nullptr;
  other.temp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    file_ = other.file_;
    written_ = other.written_;
    writeback_from_ = other.writeback_from_;
    other.file_ = nullptr;
    other.temp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target) {
  AtomicFile out;
  out.target_ = target;
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  for (int attempt = 0; attempt < 16; ++attempt) {
    out.temp_ = dir / fmt::format(".{}.tmp-{}", target.filename().string(), unique_suffix());
    int fd = ::open(out.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      auto err = std::strerror(errno);
      out.temp_.clear();
      return fail(fmt::format("{}{}: {}", kCreateFailed, target.string(), err));
    }
    out.file_ = ::fdopen(fd, "wb");
    if (out.file_ == nullptr) {
      ::close(fd);
      std::filesystem::remove(out.temp_);
      out.temp_.clear();
      return fail(fmt::format("failed to open {}", target.string()));
    }
    return out;
  }
  out.temp_.clear();
  return fail(fmt::format("failed to create a temporary file for {}", target.string()));
}

Status AtomicFile::write(std::string_view bytes) {
  if (file_ == nullptr) return fail(fmt::format("write to closed file {}", target_.string()));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return fail(fmt::format("{}{}: {}", kWriteFailed, target_.string(), std::strerror(errno)));
  }
  written_ += bytes.size();
  start_writeback();
  return {};
}

// Large files go to the disk while they are written, not all at once when
// they are committed: every few megabytes the bytes written so far are handed
// to the kernel and their write-back is started, without waiting for it, so
// that the sync in commit() has little left to wait for. Only a start: a
// failure here changes nothing, and commit() still syncs the whole file.
void AtomicFile::start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
  constexpr std::uint64_t kStep = std::uint64_t{8} << 20;
  if (written_ - writeback_from_ < kStep) return;
  if (std::fflush(file_) != 0) return;
  ::sync_file_range(::fileno(file_), static_cast<off64_t>(writeback_from_),
                    static_cast<off64_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
#endif
}

Status AtomicFile::commit() {
  if (file_ == nullptr) return fail(fmt::format("commit of closed file {}", target_.string()));
  bool ok = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  int saved = errno;
  ok = (std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  if (!ok) {
    abandon();
    return fail(fmt::format("{}{}: {}", kWriteFailed, target_.string(), std::strerror(saved)));
  }
  std::error_code ec;
  std::filesystem::rename(temp_, target_, ec);
  if (ec) {
    abandon();
    return fail(fmt::format("{}{}: {}", kRenameFailed, target_.string(), ec.message()));
  }
  temp_.clear();
  return {};
}

void AtomicFile::abandon() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    temp_.clear();
  }
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  KORVANE_ASSIGN_OR_RETURN(auto file, AtomicFile::create(target));
  KORVANE_RETURN_IF_ERROR(file.write(bytes));
  return file.commit();
}

std::string system_error_text(const Error& error, const std::filesystem::path& target) {
  const std::string& text = error.message();
  for (const std::string_view head : {kCreateFailed, kWriteFailed, kRenameFailed}) {
    const std::string prefix = std::string(head) + target.string() + ": ";
    if (text.size() > prefix.size() && text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return error.to_string();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("failed to open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(fmt::format("failed to read {}", path.string()));
  return std::move(buf).str();
}

}  // namespace korvane
