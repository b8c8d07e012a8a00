#pragma once
// A small deterministic generator, so every run of a benchmark sees the same input.
#include <cstdint>

namespace vorn::bench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  int in(int lo, int hi) { return lo + int(next() % uint64_t(hi - lo + 1)); }

 private:
  uint64_t s_;
};

}  // namespace vorn::bench
