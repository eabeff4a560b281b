// Kept BEF records packed into one byte buffer. A read that holds many kept
// records until it can hand them on in file row order keeps them here: a
// packed record takes the bytes of its present fields (a snapshot row about a
// tenth of a BefRecord), and the buffer is reused when cleared and comes
// from the columnar buffer memory, so a read touches little fresh memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "columnar/buffer.h"

#include "registers/records.h"

namespace korvane::registers {

class PackedBefRecords {
 public:
  void append(const BefRecord& record);
  std::size_t size() const { return offsets_.size(); }
  bool empty() const { return offsets_.empty(); }
  // Forgets the records; the buffers keep their room.
  void clear() {
    bytes_.clear();
    offsets_.clear();
  }
  // Sets every field of `out` to record `i` (fields it does not hold become absent).
  void unpack(std::size_t i, BefRecord& out) const;

 private:
  // Room for `more` bytes after the used ones; the place they start.
  char* extend(std::size_t more);

  columnar::Buffer bytes_;
  std::vector<std::size_t> offsets_;
};

}  // namespace korvane::registers
