#include "base/throttle.h"

#include <string>

#include <gtest/gtest.h>

namespace qor {
namespace {

// The calls that come through, as a pattern of "x" (through) and "." (held).
std::string pattern(EveryNth& throttle, int calls) {
  std::string out;
  for (int i = 0; i < calls; ++i) out += throttle.tick() ? 'x' : '.';
  return out;
}

TEST(EveryNth, LetsEveryNthCallThroughAndRestartsCounting) {
  EveryNth every_call(1);
  EXPECT_EQ(pattern(every_call, 4), "xxxx");

  EveryNth every_third(3);
  EXPECT_EQ(pattern(every_third, 7), "..x..x.");
  every_third.restart();
  EXPECT_EQ(pattern(every_third, 3), "..x");
}

}  // namespace
}  // namespace qor
