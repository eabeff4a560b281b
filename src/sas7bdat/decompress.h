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

// Buffer forms: `out` is emptied and resized to n zero bytes (keeping its
// capacity), then decoded into.
DecompressFailure rle_decompress(std::span<const std::uint8_t> input, std::size_t n, std::vector<std::uint8_t>& out);
DecompressFailure rdc_decompress(std::span<const std::uint8_t> input, std::size_t n, std::vector<std::uint8_t>& out);

}  // namespace korvane::sas7bdat
