// Kept BEF records packed into one byte buffer. A read that holds many kept
// records until it can hand them on in file row order keeps them here: a
// packed record takes the bytes of its present fields (a snapshot row about a
// tenth of a BefRecord), and the buffer is reused when cleared, so a read
// touches little fresh memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "registers/records.h"

namespace korvane::registers {

class PackedBefRecords {
 public:
  void append(const BefRecord& record);
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // Forgets the records; the buffers keep their room.
  void clear() {
    size_ = 0;
    offsets_.clear();
  }
  // Sets every field of `out` to record `i` (fields it does not hold become absent).
  void unpack(std::size_t i, BefRecord& out) const;

 private:
  // Room for `more` bytes after the used ones; the place they start.
  char* extend(std::size_t more);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::vector<std::size_t> offsets_;
};

}  // namespace korvane::registers
