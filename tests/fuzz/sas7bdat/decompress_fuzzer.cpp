// RLE and RDC row decompression of arbitrary input: the first two bytes give
// the expected row length, the rest is the compressed row.
#include <cstdint>
#include <span>
#include <vector>

#include "sas7bdat/decompress.h"

using namespace korvane::sas7bdat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t n = static_cast<std::size_t>(data[0]) << 8 | data[1];
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  std::vector<std::uint8_t> out;
  (void)rle_decompress(input, n, out);
  if (out.size() != n) __builtin_trap();
  (void)rdc_decompress(input, n, out);
  if (out.size() != n) __builtin_trap();
  // Exact-size buffers catch any write past n.
  std::vector<std::uint8_t> exact(n);
  const DecompressFailure rle = rle_decompress_into(input, exact.data(), n);
  const DecompressFailure rdc = rdc_decompress_into(input, exact.data(), n);
  // The lengths read from the commands alone agree with the decoders: a row
  // that decodes is complete and exactly as long as its commands say.
  bool complete = false;
  if (rle == nullptr && (rle_output_length(input, complete) != n || !complete)) __builtin_trap();
  if (rdc == nullptr && (rdc_output_length(input, complete) != n || !complete)) __builtin_trap();
  return 0;
}
