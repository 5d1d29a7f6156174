#include "base/int16.h"

#include <cmath>

#include "base/error.h"

namespace qor {

int16_t round_to_int16(double value) {
  if (std::isnan(value)) throw QorError(ErrorCode::kOverflow);
  // nearbyint in the default rounding mode rounds halves to even.
  double r = std::nearbyint(value);
  if (r < -32768.0 || r > 32767.0) throw QorError(ErrorCode::kOverflow);
  return static_cast<int16_t>(r);
}

}  // namespace qor
