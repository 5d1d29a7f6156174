// The vector prefilter on every unit the processor has, and without it: a
// pattern set with short keys (the sets that use the filter) must answer as
// asking each pattern in turn does, for texts of every length around the
// filter's 16- and 32-byte steps and bytes on both sides of every fold edge.
#include "logpass/pattern_prefilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "logpass/search.h"

namespace qor {
namespace {

std::string random_text(std::mt19937& rng, size_t most, const std::string& bytes) {
  std::uniform_int_distribution<size_t> length(0, most);
  std::uniform_int_distribution<size_t> pick(0, bytes.size() - 1);
  std::string text(length(rng), ' ');
  for (char& c : text) c = bytes[pick(rng)];
  return text;
}

bool any_found(const std::vector<std::string>& patterns, const std::string& text) {
  for (const std::string& p : patterns) {
    if (search_text_nocase(1, text, p) != 0) return true;
  }
  return false;
}

class LevelGuard {
 public:
  explicit LevelGuard(VectorPrefilter::Level level) { VectorPrefilter::limit_level(level); }
  ~LevelGuard() { VectorPrefilter::limit_level(VectorPrefilter::Level::kAvx2); }
};

TEST(VectorPrefilter, SetsWithShortKeysAnswerAsEachPatternDoes) {
  const std::string bytes = std::string("aAzZ`@{[ ?\x80\xe1\xfa\xc1\x9a\x01mM", 18);
  for (auto level : {VectorPrefilter::Level::kNone, VectorPrefilter::Level::kSsse3,
                     VectorPrefilter::Level::kAvx2}) {
    const LevelGuard guard(level);
    SCOPED_TRACE(static_cast<int>(level));
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> count(1, 40);
    for (int round = 0; round < 1500; ++round) {
      std::vector<std::string> patterns;
      for (int i = count(rng); i > 0; --i) patterns.push_back(random_text(rng, 6, bytes));
      const PatternSet set(patterns);
      for (size_t n = 0; n <= 100; n += 1 + round % 7) {
        std::string text = random_text(rng, n, bytes);
        // Now and then a pattern placed at the very end, where the filter
        // reads a copy of the text's tail.
        if (round % 3 == 0 && !patterns[0].empty()) text += patterns[0];
        ASSERT_EQ(set.found_in(text), any_found(patterns, text))
            << "text '" << text << "' first pattern '" << patterns[0] << "' of " << patterns.size();
      }
    }
  }
}

TEST(VectorPrefilter, NamesEveryPlaceAFingerprintStands) {
  if (VectorPrefilter::level() == VectorPrefilter::Level::kNone) {
    GTEST_SKIP() << "the processor has no vector unit the filter runs on";
  }
  VectorPrefilter filter;
  const std::vector<uint8_t> buckets = filter.build({"ABC", "XYZ", "A@C"});
  const std::string text = std::string(70, '.') + "abc" + std::string(10, '-') + "xYz";
  std::vector<size_t> found;
  filter.scan(text.data(), text.size(), [&](size_t position, uint8_t b) {
    const bool abc = (b & (1u << buckets[0])) && text.compare(position, 3, "abc") == 0;
    const bool xyz = (b & (1u << buckets[1])) && text.compare(position, 3, "xYz") == 0;
    if (abc || xyz) found.push_back(position);
    return false;
  });
  EXPECT_EQ(found, (std::vector<size_t>{70, 83}));
}

}  // namespace
}  // namespace qor
