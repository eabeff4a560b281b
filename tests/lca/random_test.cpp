#include "lca/method/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace korvane::lca {
namespace {

std::array<std::uint32_t, 16> words_of(const std::array<std::uint8_t, 64>& bytes) {
  std::array<std::uint32_t, 16> w{};
  for (int i = 0; i < 16; ++i) {
    w[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (std::uint32_t{bytes[4 * i + 3]} << 24);
  }
  return w;
}

std::array<std::uint8_t, 64> hex64(const char* hex) {
  std::array<std::uint8_t, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// Published ChaCha test vector (Strombergson, ChaCha test vectors, TC1): 256-bit
// all-zero key, all-zero IV, 12 rounds, first keystream block.
TEST(ChaCha, TwelveRoundsZeroKeyVector) {
  ChaCha12Rng rng(std::array<std::uint8_t, 32>{});
  const auto expected = words_of(hex64(
      "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
      "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rng.next_u32(), expected[i]) << "word " << i;
}

// RFC 8439 section 2.3.2: the block function with 20 rounds; checks the
// quarter-round and the feed-forward of the shared core.
TEST(ChaCha, BlockFunctionRfc8439Vector) {
  std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                      0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  std::array<std::uint32_t, 16> out{};
  chacha_block(in, 20, out);
  const std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                                  0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                                  0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, expected);
}

TEST(ChaCha, CounterAdvancesAndU64SpansBlocks) {
  ChaCha12Rng a(std::array<std::uint8_t, 32>{});
  std::vector<std::uint32_t> words;
  for (int i = 0; i < 48; ++i) words.push_back(a.next_u32());
  // Blocks 0, 1 and 2 differ (the 64-bit counter moves on).
  EXPECT_NE(words[0], words[16]);
  EXPECT_NE(words[16], words[32]);
  // 15 single words, then a 64-bit draw made of word 15 (low) and word 16 (high).
  ChaCha12Rng b(std::array<std::uint8_t, 32>{});
  for (int i = 0; i < 15; ++i) b.next_u32();
  EXPECT_EQ(b.next_u64(), (std::uint64_t{words[16]} << 32) | words[15]);
}

TEST(ChaCha, SeedExpansionIsPcg32XshRr) {
  // First output of PCG32 XSH RR from state 0: state = inc, then the output function.
  const std::uint64_t state = 11634580027462260723ull;
  const auto xs = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
  const std::uint32_t first = std::rotr(xs, static_cast<int>(state >> 59));
  const auto key = pcg32_key(0);
  EXPECT_EQ(key[0] | (key[1] << 8) | (key[2] << 16) | (std::uint32_t{key[3]} << 24), first);
  EXPECT_NE(pcg32_key(1), pcg32_key(0));
  // Same seed, same stream.
  ChaCha12Rng x = ChaCha12Rng::from_seed(42), y = ChaCha12Rng::from_seed(42);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(x.next_u64(), y.next_u64());
}

TEST(ChaCha, DrawRangesAndBetaConstants) {
  EXPECT_EQ(std::sqrt((4.0 - 2.0) / (2.0 * 2.0 * 2.0 - 4.0)), 0.7071067811865476);
  EXPECT_EQ(2.0 + 1.0 / 0.7071067811865476, 3.414213562373095);
  ChaCha12Rng rng = ChaCha12Rng::from_seed(7);
  double beta_sum = 0.0;
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 20000; ++i) {
    const double w = rng.uniform_weight();
    ASSERT_GE(w, 0.1);
    ASSERT_LT(w, 1.0);
    const double u = rng.open01();
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
    const double b = rng.beta22();
    ASSERT_GT(b, 0.0);
    ASSERT_LT(b, 1.0);
    beta_sum += b;
    seen.insert(rng.below(5));
  }
  EXPECT_NEAR(beta_sum / 20000, 0.5, 0.01);  // Beta(2, 2) has mean 1/2
  EXPECT_EQ(seen, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
  // The open-interval draw of the all-zero word pair is 1 - 0.9999999999999999.
  EXPECT_EQ(std::bit_cast<double>(0x3FF0000000000000ull) - 0.9999999999999999, 1.1102230246251565e-16);
}

}  // namespace
}  // namespace korvane::lca
