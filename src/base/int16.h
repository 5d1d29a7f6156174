// The system's 16-bit numbers and every rule by which they narrow, widen or
// stop at their limits. All conversions between the 32-bit table columns,
// fractional numbers and the 16-bit working values go through here.
#ifndef QOR_BASE_INT16_H_
#define QOR_BASE_INT16_H_

#include <cstdint>

namespace qor {

constexpr int16_t kInt16Max = 32767;

// Nearest whole number, an exact half going to the even neighbour; outside
// -32768..32767 the unhandled error "Overflow".
int16_t round_to_int16(double value);

// A 32-bit table column read into a 16-bit working value: its low 16 bits,
// taken as a signed number (a stored 32768 reads as -32768).
constexpr int16_t low16(int32_t column) {
  uint16_t bits = static_cast<uint16_t>(static_cast<uint32_t>(column) & 0xFFFFu);
  return bits >= 0x8000u ? static_cast<int16_t>(static_cast<int32_t>(bits) - 0x10000)
                         : static_cast<int16_t>(bits);
}

// A 16-bit working value stored into a 32-bit column: sign-extended.
constexpr int32_t sign_extend(int16_t value) { return static_cast<int32_t>(value); }

// A count raised by one that stands still at 32767 instead of wrapping to a
// negative number; any value below the limit (negatives included) rises.
constexpr int16_t increment_saturating(int16_t value) {
  return value == kInt16Max ? value : static_cast<int16_t>(value + 1);
}

// a + b for b >= 0, stopping at 32767 instead of wrapping.
constexpr int16_t add_saturating(int16_t a, int16_t b) {
  int32_t sum = static_cast<int32_t>(a) + static_cast<int32_t>(b);
  return sum > kInt16Max ? kInt16Max : static_cast<int16_t>(sum);
}

// How many times `step` (1 or more) can be added to `value` before the sum
// would pass 32767: the whole blocks a 16-bit count can still take.
constexpr int32_t additions_that_fit(int16_t value, int16_t step) {
  return step < 1 ? 0 : (static_cast<int32_t>(kInt16Max) - value) / step;
}

// Narrowing of a value already known to lie within the 16-bit range.
constexpr int16_t narrow16(int32_t value) { return static_cast<int16_t>(value); }

}  // namespace qor

#endif  // QOR_BASE_INT16_H_
