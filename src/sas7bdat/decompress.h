// Row decompression of compressed SAS7BDAT data sets: RLE ("SASYZCRL") and
// RDC, Ross data compression ("SASYZCR2").
//
// Both decoders turn the bytes of one row subheader into exactly `n` bytes of
// output or return a fixed failure text. They read nothing outside the input
// and write nothing outside the n output bytes, whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvane::sas7bdat {

// nullptr on success, else a static failure text.
using DecompressFailure = const char*;

// Decode into out[0..n). On failure the contents of out are unspecified.
DecompressFailure rle_decompress_into(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t n);
DecompressFailure rdc_decompress_into(std::span<const std::uint8_t> input, std::uint8_t* out, std::size_t n);

// The number of bytes the input decodes to, read from its commands alone
// (nothing is written). `complete` is false when a command runs past the end
// of the input; the count is then that of the commands before it. A caller
// compares the count with the row length before making room for the row.
std::size_t rle_output_length(std::span<const std::uint8_t> input, bool& complete);
std::size_t rdc_output_length(std::span<const std::uint8_t> input, bool& complete);
// The most output one command produces.
inline constexpr std::size_t kRleMaxCommandOutput = 15 * 256 + 255 + 4160;
inline constexpr std::size_t kRdcMaxCommandOutput = 15 + 255 * 16 + 19;
// Buffer forms: `out` is emptied and resized to n zero bytes (keeping its
// capacity), then decoded into.
DecompressFailure rle_decompress(std::span<const std::uint8_t> input, std::size_t n, std::vector<std::uint8_t>& out);
DecompressFailure rdc_decompress(std::span<const std::uint8_t> input, std::size_t n, std::vector<std::uint8_t>& out);

}  // namespace korvane::sas7bdat
