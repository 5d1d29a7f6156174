#include "fileutil/stop_bits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor {
namespace {

bool is_stop(char c) { return c == '\r' || c == '\0' || c == 26; }

// Every length around the 64-byte words, with a stop of each kind (and
// bytes next to them in value) at every place: the bitmap and the look-ups
// agree with a plain byte-by-byte reading.
TEST(StopBits, MarksEveryStopAndNothingElse) {
  const char kinds[] = {'\r', '\0', 26, '\n', '\x0c', '\x0e', '\x1b', '\x8d'};
  for (size_t length : {0, 1, 31, 32, 63, 64, 65, 127, 128, 130, 200}) {
    for (size_t at = 0; at < length; ++at) {
      for (char kind : kinds) {
        std::string data(length + 64, 'a');
        data[at] = kind;
        data[length] = '\r';  // beyond the end: never marked
        std::vector<uint64_t> bits;
        mark_stops(data.data(), length, bits);
        ASSERT_EQ(bits.size(), length / 64 + 1);
        for (size_t i = 0; i < 64 * bits.size(); ++i) {
          const bool marked = (bits[i / 64] >> (i % 64) & 1) != 0;
          ASSERT_EQ(marked, i < length && is_stop(data[i])) << length << " " << at << " " << i;
        }
        for (size_t from = 0; from <= length; ++from) {
          size_t expected = from;
          while (expected < length && !is_stop(data[expected])) ++expected;
          ASSERT_EQ(next_marked(bits, from, length), expected) << length << " " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qor
