#include "columnar/parquet/encoding.h"

#include <fmt/format.h>

namespace korvane::columnar::parquet {

bool RleDecoder::next_run() {
  while (p_ < end_) {
    std::uint64_t header = 0;
    int shift = 0;
    while (true) {
      if (p_ >= end_ || shift > 63) { error_ = true; return false; }
      std::uint8_t b = *p_++;
      header |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      shift += 7;
    }
    if (header & 1) {
      std::uint64_t groups = header >> 1;
      if (groups == 0) continue;
      if (groups > (std::uint64_t(1) << 40)) { error_ = true; return false; }
      std::uint64_t bytes = groups * static_cast<std::uint64_t>(bw_);
      std::uint64_t avail = static_cast<std::uint64_t>(end_ - p_);
      std::uint64_t values = groups * 8;
      if (bytes > avail) {
        // A final run may be cut short by writers that drop padding: keep the
        // whole values that are present.
        values = bw_ == 0 ? values : avail * 8 / static_cast<std::uint64_t>(bw_);
        bytes = avail;
        if (values == 0) { error_ = true; return false; }
      }
      packed_ = p_;
      packed_bit_ = 0;
      packed_left_ = values;
      p_ += bytes;
      return true;
    }
    rle_left_ = header >> 1;
    if (end_ - p_ < value_bytes_) { error_ = true; return false; }
    rle_value_ = 0;
    for (int i = 0; i < value_bytes_; ++i) rle_value_ |= std::uint64_t(p_[i]) << (8 * i);
    p_ += value_bytes_;
    if (bw_ < 64 && (rle_value_ >> bw_) != 0) { error_ = true; return false; }
    if (rle_left_ > 0) return true;
  }
  return false;
}

namespace {

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

template <class T>
void rle_encode_impl(const T* v, std::size_t n, int bw, std::string& out) {
  const int value_bytes = (bw + 7) / 8;
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i + 1;
    while (j < n && v[j] == v[i]) ++j;
    if (j - i >= 8) {
      put_varint(out, static_cast<std::uint64_t>(j - i) << 1);
      std::uint32_t value = static_cast<std::uint32_t>(v[i]);
      for (int b = 0; b < value_bytes; ++b) out += static_cast<char>((value >> (8 * b)) & 0xff);
      i = j;
      continue;
    }
    std::size_t start = i;
    while (i < n) {
      if ((i - start) % 8 == 0) {
        std::size_t k = i + 1;
        while (k < n && v[k] == v[i] && k - i < 8) ++k;
        if (k - i >= 8) break;
      }
      ++i;
    }
    std::size_t count = i - start;
    std::size_t groups = (count + 7) / 8;
    put_varint(out, (static_cast<std::uint64_t>(groups) << 1) | 1);
    std::size_t at = out.size();
    out.resize(at + groups * static_cast<std::size_t>(bw), '\0');
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
    std::size_t bit = 0;
    for (std::size_t k = 0; k < count; ++k, bit += static_cast<std::size_t>(bw)) {
      std::uint64_t value = static_cast<std::uint64_t>(v[start + k]);
      std::size_t byte = bit >> 3, shift = bit & 7;
      value <<= shift;
      for (std::size_t b = 0; value != 0; ++b, value >>= 8) dst[byte + b] |= static_cast<std::uint8_t>(value & 0xff);
    }
  }
}

}  // namespace

void rle_encode(const std::uint8_t* values, std::size_t n, int bw, std::string& out) {
  rle_encode_impl(values, n, bw, out);
}
void rle_encode(const std::uint32_t* values, std::size_t n, int bw, std::string& out) {
  rle_encode_impl(values, n, bw, out);
}

namespace {

bool read_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= size) return false;
    std::uint8_t b = data[pos++];
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

std::uint64_t read_bits(const std::uint8_t* p, std::size_t bit, int bw) {
  if (bw <= 56) {
    return (load_le64(p + (bit >> 3)) >> (bit & 7)) & ((std::uint64_t(1) << bw) - 1);
  }
  std::uint64_t v = 0;
  for (int k = 0; k < bw; ++k, ++bit) v |= std::uint64_t((p[bit >> 3] >> (bit & 7)) & 1) << k;
  return v;
}

}  // namespace

Status delta_binary_decode(const std::uint8_t* data, std::size_t size, std::size_t& pos, std::size_t max_count,
                           std::vector<std::int64_t>& out) {
  std::uint64_t block_size, miniblocks, total, first;
  if (!read_varint(data, size, pos, block_size) || !read_varint(data, size, pos, miniblocks) ||
      !read_varint(data, size, pos, total) || !read_varint(data, size, pos, first)) {
    return fail("truncated DELTA_BINARY_PACKED header");
  }
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0) {
    return fail("invalid DELTA_BINARY_PACKED block layout");
  }
  if (total > max_count) return fail("DELTA_BINARY_PACKED holds more values than its page");
  const std::uint64_t per_mini = block_size / miniblocks;
  out.resize(total);
  if (total == 0) return {};
  std::uint64_t prev = static_cast<std::uint64_t>(unzigzag(first));
  out[0] = static_cast<std::int64_t>(prev);
  std::size_t count = 1;
  std::vector<std::uint8_t> widths(miniblocks);
  while (count < total) {
    std::uint64_t min_raw;
    if (!read_varint(data, size, pos, min_raw)) return fail("truncated DELTA_BINARY_PACKED block");
    std::uint64_t min_delta = static_cast<std::uint64_t>(unzigzag(min_raw));
    if (size - pos < miniblocks) return fail("truncated DELTA_BINARY_PACKED block");
    std::memcpy(widths.data(), data + pos, miniblocks);
    pos += miniblocks;
    for (std::uint64_t m = 0; m < miniblocks && count < total; ++m) {
      int bw = widths[m];
      if (bw > 64) return fail("invalid DELTA_BINARY_PACKED bit width");
      std::size_t bytes = static_cast<std::size_t>(per_mini * bw / 8);
      std::size_t k = std::min<std::size_t>(per_mini, total - count);
      if (size - pos < bytes) {
        // The last miniblock may lack padding: accept it if its values are there.
        if ((size - pos) * 8 < k * static_cast<std::size_t>(bw)) return fail("truncated DELTA_BINARY_PACKED miniblock");
        bytes = size - pos;
      }
      const std::uint8_t* p = data + pos;
      if (bw == 0) {
        for (std::size_t i = 0; i < k; ++i) { prev += min_delta; out[count++] = static_cast<std::int64_t>(prev); }
      } else {
        for (std::size_t i = 0; i < k; ++i) {
          prev += min_delta + read_bits(p, i * static_cast<std::size_t>(bw), bw);
          out[count++] = static_cast<std::int64_t>(prev);
        }
      }
      pos += bytes;
    }
  }
  return {};
}

}  // namespace korvane::columnar::parquet
