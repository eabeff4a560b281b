/*
 * Resolves the target through its symbolic links, then picks the way to write by what is found
 * there: atomic replacement for a regular or missing file, direct writing for a device or pipe,
 * and an error for a directory.
 */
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
  // Without O_CREAT or O_TRUNC this opens just what exists already. O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the write's own error is kept first.
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    // A pipe may take part of the text; the next round continues after the accepted bytes.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

Status write_output_file(const fs::path& target, std::string_view text) {
  // Follow a link (or a chain of them) to the file it names, which may not
  // exist yet: that file is written, the links stay as they are.
  fs::path path = target;
  std::error_code ec;
  for (int hops = 0; fs::is_symlink(fs::symlink_status(path, ec)); ++hops) {
    // Ends a cycle of links: 40 links are followed, and a further one is an error.
    if (hops == 40) return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
    const fs::path next = fs::read_symlink(path, ec);
    if (ec) return fail(ec.message());
    // A relative link counts from the link's own directory: out/latest.json naming run1.json leads
    // to out/run1.json.
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory).message());
    if (!S_ISREG(st.st_mode)) return write_through(path, text);
  }
  return write_file_atomic(path, text);
}

}  // namespace korvane::cli
