// "Every n-th call": for work done on every event that must look at the
// clock, or let the display catch up, only now and then so that the event
// itself stays cheap.
#ifndef QOR_BASE_THROTTLE_H_
#define QOR_BASE_THROTTLE_H_

#include <cstdint>

namespace qor {

class EveryNth {
 public:
  // `n` is 1 or more.
  explicit constexpr EveryNth(uint32_t n) : n_(n) {}

  // True on the n-th call since the last true (or since restart).
  bool tick() {
    if (++calls_ < n_) return false;
    calls_ = 0;
    return true;
  }
  // Counts from zero again: the next true comes n calls from now.
  void restart() { calls_ = 0; }

 private:
  uint32_t n_;
  uint32_t calls_ = 0;
};

}  // namespace qor

#endif  // QOR_BASE_THROTTLE_H_
