#include "lca/method/random.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

namespace korvane::lca {
namespace {

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

inline std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline double from_bits_one_two(std::uint64_t u) {
  return std::bit_cast<double>((u >> 12) | 0x3FF0000000000000ull);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& input, int rounds,
                  std::array<std::uint32_t, 16>& output) {
  std::array<std::uint32_t, 16> x = input;
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

std::array<std::uint8_t, 32> pcg32_key(std::uint64_t seed) {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t state = seed;
  for (int w = 0; w < 8; ++w) {
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    const std::uint32_t x = std::rotr(xorshifted, rot);
    for (int b = 0; b < 4; ++b) key[w * 4 + b] = static_cast<std::uint8_t>(x >> (8 * b));
  }
  return key;
}

ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& key) {
  state_[0] = 0x61707865u;  // "expand 32-byte k"
  state_[1] = 0x3320646eu;
  state_[2] = 0x79622d32u;
  state_[3] = 0x6b206574u;
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_le(key.data() + 4 * i);
  // Words 12-13: 64-bit block counter; words 14-15: 64-bit stream number.
}

ChaCha12Rng ChaCha12Rng::from_seed(std::uint64_t seed) { return ChaCha12Rng(pcg32_key(seed)); }

ChaCha12Rng ChaCha12Rng::from_entropy() {
  std::random_device device;
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t w = device();
    std::memcpy(key.data() + 4 * i, &w, 4);
  }
  return ChaCha12Rng(key);
}

void ChaCha12Rng::refill() {
  chacha_block(state_, 12, block_);
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

double ChaCha12Rng::uniform_weight() {
  const double f = from_bits_one_two(next_u64()) - 1.0;
  return f * 0.9 + 0.1;
}

double ChaCha12Rng::open01() { return from_bits_one_two(next_u64()) - 0.9999999999999999; }

bool ChaCha12Rng::next_bit() { return (next_u32() >> 31) != 0; }

std::uint64_t ChaCha12Rng::below(std::uint64_t bound) {
  // Lemire's multiply-and-reject: exact uniformity with one draw in the common case.
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

double ChaCha12Rng::beta22() {
  constexpr double a = 2.0, b = 2.0;
  constexpr double alpha = a + b;
  static const double beta = std::sqrt((alpha - 2.0) / (2.0 * a * b - alpha));
  static const double gamma = a + 1.0 / beta;
  constexpr double ln4 = 1.3862943611198906;
  constexpr double ln5 = 1.6094379124341003;
  double w = 0.0;
  for (;;) {
    const double u1 = open01();
    const double u2 = open01();
    const double v = beta * std::log(u1 / (1.0 - u1));
    w = a * std::exp(v);
    const double z = u1 * u1 * u2;
    const double g = gamma * v - ln4;
    const double s = a + g - w;
    if (s + 1.0 + ln5 >= 5.0 * z) break;
    const double t = std::log(z);
    if (s >= t) break;
    if (!(g + alpha * std::log(alpha / (b + w)) < t)) break;
  }
  return b / (b + w);
}

}  // namespace korvane::lca
