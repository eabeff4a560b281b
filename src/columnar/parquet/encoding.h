// Value and level encodings of Parquet pages (internal).
//
// Decoders read from buffers that have at least 8 readable bytes past the
// end of their input (every Buffer does), so bit unpacking can load whole
// 64-bit words. Every length taken from the input is checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvane::columnar::parquet {

inline int bit_width_of(std::uint64_t max_value) {
  int w = 0;
  while (max_value) { ++w; max_value >>= 1; }
  return w;
}

inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Unpacks `n` values of `bw` bits (<= 32), LSB first, starting at bit 0 of `in`.
template <class T>
void unpack_bits(const std::uint8_t* in, int bw, std::size_t n, T* out) {
  if (bw == 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  const std::uint64_t mask = (std::uint64_t(1) << bw) - 1;
  std::size_t bit = 0;
  for (std::size_t i = 0; i < n; ++i, bit += static_cast<std::size_t>(bw)) {
    out[i] = static_cast<T>((load_le64(in + (bit >> 3)) >> (bit & 7)) & mask);
  }
}

// The RLE / bit-packed hybrid (levels, dictionary indices, booleans).
class RleDecoder {
 public:
  RleDecoder() = default;
  RleDecoder(const std::uint8_t* p, std::size_t n, int bit_width)
      : p_(p), end_(p + n), bw_(bit_width), value_bytes_((bit_width + 7) / 8) {}

  // Decodes up to `n` values; returns how many were decoded (fewer only at
  // the end of the input), or -1 on malformed input.
  template <class T>
  std::int64_t get(T* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      if (rle_left_ == 0 && packed_left_ == 0 && !next_run()) return error_ ? -1 : static_cast<std::int64_t>(done);
      if (rle_left_ > 0) {
        std::size_t k = std::min<std::size_t>(rle_left_, n - done);
        T v = static_cast<T>(rle_value_);
        for (std::size_t i = 0; i < k; ++i) out[done + i] = v;
        rle_left_ -= k;
        done += k;
      } else {
        std::size_t k = std::min<std::size_t>(packed_left_, n - done);
        unpack_from(out + done, k);
        packed_left_ -= k;
        done += k;
      }
    }
    return static_cast<std::int64_t>(done);
  }

 private:
  template <class T>
  void unpack_from(T* out, std::size_t k) {
    if (bw_ == 0) {
      for (std::size_t i = 0; i < k; ++i) out[i] = 0;
      return;
    }
    const std::uint64_t mask = (std::uint64_t(1) << bw_) - 1;
    for (std::size_t i = 0; i < k; ++i, packed_bit_ += static_cast<std::size_t>(bw_)) {
      out[i] = static_cast<T>((load_le64(packed_ + (packed_bit_ >> 3)) >> (packed_bit_ & 7)) & mask);
    }
  }
  bool next_run();

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  int bw_ = 0;
  int value_bytes_ = 0;
  bool error_ = false;
  std::uint64_t rle_left_ = 0;
  std::uint64_t rle_value_ = 0;
  std::uint64_t packed_left_ = 0;
  const std::uint8_t* packed_ = nullptr;
  std::size_t packed_bit_ = 0;
};

// RLE / bit-packed hybrid encoder (values must fit `bit_width` bits).
void rle_encode(const std::uint8_t* values, std::size_t n, int bit_width, std::string& out);
void rle_encode(const std::uint32_t* values, std::size_t n, int bit_width, std::string& out);

// DELTA_BINARY_PACKED. Decodes exactly `count` values (or fewer if the
// header says fewer: `count` is updated) and advances `pos` past the data.
Status delta_binary_decode(const std::uint8_t* data, std::size_t size, std::size_t& pos, std::size_t max_count,
                           std::vector<std::int64_t>& out);

}  // namespace korvane::columnar::parquet
