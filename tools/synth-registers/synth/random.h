// Counter-based random streams: every stream is keyed by the seed and a few
// integers (a table, a person, a year), so what a person or a file draws does
// not depend on which thread generates it or in which order.
#pragma once

#include <cmath>
#include <cstdint>

namespace korvane::synth {

inline std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Stream tags: one per kind of draw, so that streams of different kinds
// never coincide.
enum class Tag : std::uint64_t {
  person = 1, parents, partner, plants, contacts, dirt, bef_row, mfr_row, death_cause, migration, relation, order
};

class Rng {
 public:
  Rng(std::uint64_t seed, Tag tag, std::uint64_t a = 0, std::uint64_t b = 0)
      : state_(mix64(seed ^ mix64(static_cast<std::uint64_t>(tag) ^ mix64(a ^ mix64(b + 0x51ed27ULL))))) {}

  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix64(state_);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform integer in [0, n); 0 when n is 0.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Uniform integer in [lo, hi].
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return hi <= lo ? lo : lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
  }
  bool chance(double p) { return uniform() < p; }
  // Poisson draw by multiplying uniforms (small means only).
  int poisson(double mean) {
    if (mean <= 0) return 0;
    const double limit = std::exp(-mean);
    double product = uniform();
    int k = 0;
    while (product > limit && k < 200) {
      ++k;
      product *= uniform();
    }
    return k;
  }

 private:
  std::uint64_t state_;
};

}  // namespace korvane::synth
