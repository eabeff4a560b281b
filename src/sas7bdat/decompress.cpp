#include "sas7bdat/decompress.h"

#include <cstring>

namespace korvane::sas7bdat {

DecompressFailure rle_decompress_into(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t n) {
  const std::uint8_t* in = input.data();
  const std::size_t len = input.size();
  std::size_t i = 0;
  std::size_t p = 0;
  if (len == 0) return "RLE command exceeds input length";
  while (i < len) {
    const std::uint8_t control = in[i];
    const unsigned c = control & 0x0F;
    std::size_t extra = 0;
    std::size_t length = 0;
    int fill = -1;  // -1: copy literal bytes
    switch (control >> 4) {
      case 0x0: extra = 1; break;
      case 0x1: extra = 1; break;
      case 0x2: length = c + 96; break;
      case 0x3: ++i; continue;
      case 0x4: extra = 2; break;
      case 0x5: extra = 1; fill = 0x40; break;
      case 0x6: extra = 1; fill = 0x20; break;
      case 0x7: extra = 1; fill = 0x00; break;
      case 0x8: length = c + 1; break;
      case 0x9: length = c + 17; break;
      case 0xA: length = c + 33; break;
      case 0xB: length = c + 49; break;
      case 0xC: extra = 1; break;
      case 0xD: length = c + 2; fill = 0x40; break;
      case 0xE: length = c + 2; fill = 0x20; break;
      case 0xF: length = c + 2; fill = 0x00; break;
    }
    if (i + 1 + extra > len) return "RLE command exceeds input length";
    const std::size_t k = i + 1 + extra;
    switch (control >> 4) {
      case 0x0: length = c * 256u + in[i + 1] + 64; break;
      case 0x1: length = c * 256u + in[i + 1] + 4160; break;
      case 0x4: length = c * 256u + in[i + 1] + 18; fill = in[i + 2]; break;
      case 0x5:
      case 0x6:
      case 0x7: length = c * 256u + in[i + 1] + 17; break;
      case 0xC: length = c + 3; fill = in[i + 1]; break;
      default: break;
    }
    if (fill >= 0) {
      if (p + length > n) return "RLE insert exceeds output length";
      std::memset(out + p, fill, length);
      p += length;
      i = k;
    } else {
      if (p + length > n) return "RLE copy exceeds output length";
      if (k + length > len) return "RLE copy exceeds input length";
      std::memcpy(out + p, in + k, length);
      p += length;
      i = k + length;
    }
  }
  return p == n ? nullptr : "RLE output length mismatch";
}

DecompressFailure rdc_decompress_into(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t n) {
  const std::uint8_t* in = input.data();
  const std::size_t len = input.size();
  std::size_t i = 0;
  std::size_t p = 0;
  for (;;) {
    if (len - i < 2) break;
    const unsigned control = (static_cast<unsigned>(in[i]) << 8) | in[i + 1];
    i += 2;
    bool stop = false;
    for (int bit = 15; bit >= 0; --bit) {
      if (((control >> bit) & 1u) == 0) {
        if (i >= len) { stop = true; break; }
        if (p >= n) return "RDC output overflow";
        out[p++] = in[i++];
        continue;
      }
      if (len - i < 2) return "RDC marker exceeds input";
      const std::uint8_t x = in[i];
      const std::uint8_t y = in[i + 1];
      const unsigned hi = x >> 4;
      const unsigned lo = x & 0x0F;
      if (hi == 0) {
        const std::size_t count = lo + 3;
        if (p + count > n) return "RDC insert exceeds output length";
        std::memset(out + p, y, count);
        p += count;
        i += 2;
      } else if (hi == 1) {
        if (len - i < 3) return "RDC insert length exceeds input";
        const std::size_t count = lo + y * 16u + 19;
        if (p + count > n) return "RDC insert exceeds output length";
        std::memset(out + p, in[i + 2], count);
        p += count;
        i += 3;
      } else {
        std::size_t distance = lo + y * 16u + 3;
        std::size_t count;
        std::size_t size;
        if (hi == 2) {
          if (len - i < 3) return "RDC copy length exceeds input";
          count = in[i + 2] + 16u;
          size = 3;
        } else {
          count = hi;
          size = 2;
        }
        if (distance > p || count > distance || p + count > n) return "RDC copy invalid";
        std::memcpy(out + p, out + p - distance, count);  // count <= distance: no overlap
        p += count;
        i += size;
      }
    }
    if (stop) break;
  }
  return p == n ? nullptr : "RDC output length mismatch";
}

DecompressFailure rle_decompress(std::span<const std::uint8_t> input, std::size_t n, std::vector<std::uint8_t>& out) {
  out.clear();
  out.resize(n, 0);
  return rle_decompress_into(input, out.data(), n);
}

DecompressFailure rdc_decompress(std::span<const std::uint8_t> input, std::size_t n, std::vector<std::uint8_t>& out) {
  out.clear();
  out.resize(n, 0);
  return rdc_decompress_into(input, out.data(), n);
}

}  // namespace korvane::sas7bdat
