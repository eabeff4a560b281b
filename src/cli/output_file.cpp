#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/atomic_file.h"

namespace korvane::cli {

namespace fs = std::filesystem;

namespace {

Status write_through(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Status write_output_file(const fs::path& target, std::string_view text) {
  fs::path path = target;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    // The file the link (or chain of links) names; it may not exist yet.
    path = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return fail(ec.message());
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory).message());
    if (!S_ISREG(st.st_mode)) return write_through(path, text);
  }
  return write_file_atomic(path, text);
}

}  // namespace korvane::cli
