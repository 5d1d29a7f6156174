/*
 * Pins that folding raises only a to z, leaving high bytes untouched.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(Fold, OnlyAtoZ) {
  EXPECT_EQ(fold_ascii("private Conf-1 \xe4\x84z"), "PRIVATE CONF-1 \xe4\x84Z");
  EXPECT_EQ(fold_ascii(""), "");
}

}  // namespace
}  // namespace qor
