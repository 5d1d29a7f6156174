// A small, fast pseudo-random generator whose sequence is the same on every
// platform and library (xorshift64), for the tests' generated cases and the
// benchmark boards: a seed always gives the same case or board.
#ifndef QOR_TESTS_SUPPORT_RANDOM_H_
#define QOR_TESTS_SUPPORT_RANDOM_H_

#include <cstddef>
#include <cstdint>

namespace qor::test {

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // 0 to n - 1.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool one_in(size_t n) { return below(n) == 0; }

 private:
  uint64_t state_;
};

}  // namespace qor::test

#endif  // QOR_TESTS_SUPPORT_RANDOM_H_
