// The seedable random generator of the restarts: the ChaCha stream cipher with
// 12 rounds (64-bit block counter and 64-bit stream number, stream 0), keyed
// from a 64-bit seed by eight PCG32 (XSH RR) outputs, and the draws built on it.
#pragma once

#include <array>
#include <cstdint>

namespace korvane::lca {

// One ChaCha block: `rounds` rounds (two per double round) over the 16-word
// input state, plus the feed-forward of the input.
void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& output);

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& key);
  // Key from the PCG32 expansion of `seed`.
  static ChaCha12Rng from_seed(std::uint64_t seed);
  // A generator keyed from the operating system's random source.
  static ChaCha12Rng from_entropy();

  std::uint32_t next_u32();
  // Two words, the first as the low half.
  std::uint64_t next_u64();

  // Uniform on [0.1, 1).
  double uniform_weight();
  // Uniform on the open interval (0, 1).
  double open01();
  // The most significant bit of the next word.
  bool next_bit();
  // Uniform on 0 .. bound - 1 (bound >= 1), unbiased.
  std::uint64_t below(std::uint64_t bound);
  // One Beta(2, 2) draw by Cheng's algorithm BB.
  double beta22();

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  unsigned index_ = 16;
};

// The eight-word PCG32 key expansion of a 64-bit seed (exposed for tests).
std::array<std::uint8_t, 32> pcg32_key(std::uint64_t seed);

}  // namespace korvane::lca
