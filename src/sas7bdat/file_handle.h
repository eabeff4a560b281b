// A read-only file handle with exact positioned reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sas7bdat/error.h"

namespace korvane::sas7bdat {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens for reading; other openers may still read, write and delete the file.
  static SasResult<FileHandle> open(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  // Reads exactly `size` bytes at `offset`; a short read is the I/O error
  // "failed to fill whole buffer". Interrupted reads are retried.
  SasStatus read_exact_at(std::uint64_t offset, void* buffer, std::size_t size) const;
  // Reads up to `size` bytes at `offset`, fewer only at the end of the file;
  // returns how many were read.
  SasResult<std::size_t> read_at_most(std::uint64_t offset, void* buffer, std::size_t size) const;
  // Sets the file position to `offset` (the positioned reads do not depend on it).
  SasStatus seek(std::uint64_t offset) const;
  // Size of the file in bytes.
  SasResult<std::uint64_t> size() const;

 private:
  int fd_ = -1;
};

}  // namespace korvane::sas7bdat
