/*
 * Holds the text searches and the pattern set to hand-written answers and to a slow reference
 * scan. The fixed cases go through both the tested code and the scan, so the scan's own answers
 * are pinned as well. The random tests need no written answers: they draw texts and patterns from
 * small alphabets and ask only that both sides agree. Positions count from 1 and 0 means no match,
 * while a pattern set tells only whether some pattern occurs, letter case ignored. The seeds are
 * fixed, so with the same standard library a failing round comes back on the next run.
 */
#include "logpass/search.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace qor {
namespace {

// The straight scan, written as plainly as possible: the yardstick for the
// faster routines.
int32_t reference_search(int32_t start, const std::string& text, const std::string& pattern,
                         bool nocase) {
  // Only a to z move, by 32; bytes from 0x80 up keep their value. The parameter is unsigned so
  // that those bytes do not turn negative in the comparison.
  auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  // Must come before start - 1 is computed, which would overflow for INT32_MIN.
  if (start < 1) return 0;
  int64_t n = static_cast<int64_t>(text.size());
  if (n == 0) return 0;
  // Bytes left from start to the end, the one at start included: for "abc", start 3 leaves 1 and
  // start 4 leaves 0, which is no match even for an empty pattern.
  int64_t a = n - (start - 1);
  if (a <= 0) return 0;
  int64_t k = static_cast<int64_t>(pattern.size());
  if (k == 0) return start;
  int64_t c = start;
  // c + a stays n + 1 throughout, so k <= a keeps the highest index read, c + k - 2, within the
  // text. "abc" in "abc" from start 2 has k = 3 and a = 2, and the loop is never entered.
  while (k <= a) {
    bool all = true;
    for (int64_t j = 1; j <= k && all; ++j) {
      unsigned char p = static_cast<unsigned char>(pattern[j - 1]);
      unsigned char t = static_cast<unsigned char>(text[c + j - 2]);
      // Only the pattern's question mark is a wildcard. It still uses up one text byte, because j
      // advances and k counts it.
      if (p == '?') continue;
      all = nocase ? fold(p) == fold(t) : p == t;
    }
    if (all) return static_cast<int32_t>(c);
    ++c;
    --a;
  }
  return 0;
}

// `exact` and `nocase` are the expected positions for the two searches, counted from the start of
// the text and not from `start`: "a" in "abcabc" from 3 gives 4.
struct SearchCase {
  const char* what;
  int32_t start;
  std::string text;
  std::string pattern;
  int32_t exact;
  int32_t nocase;
};

class SearchCases : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchCases, GiveTheLeftmostMatchAtOrAfterStart) {
  const SearchCase& c = GetParam();
  EXPECT_EQ(search_text(c.start, c.text, c.pattern), c.exact) << c.what;
  EXPECT_EQ(search_text_nocase(c.start, c.text, c.pattern), c.nocase) << c.what;
  EXPECT_EQ(reference_search(c.start, c.text, c.pattern, false), c.exact) << c.what;
  EXPECT_EQ(reference_search(c.start, c.text, c.pattern, true), c.nocase) << c.what;
}

// The nul case passes explicit lengths, since a string built from the bare literal would end at
// the first nul.
INSTANTIATE_TEST_SUITE_P(
    Search, SearchCases,
    ::testing::Values(SearchCase{"leftmost", 1, "abcabc", "c", 3, 3},
                      SearchCase{"position counted from the text", 3, "abcabc", "a", 4, 4},
                      SearchCase{"empty pattern inside the text", 2, "abc", "", 2, 2},
                      SearchCase{"empty pattern at the last position", 3, "abc", "", 3, 3},
                      SearchCase{"empty pattern, start beyond the end", 4, "abc", "", 0, 0},
                      SearchCase{"empty text and empty pattern", 1, "", "", 0, 0},
                      SearchCase{"empty text", 1, "", "a", 0, 0},
                      SearchCase{"start 0", 0, "abc", "a", 0, 0},
                      SearchCase{"start 0, empty pattern", 0, "abc", "", 0, 0},
                      SearchCase{"negative start", -5, "abc", "", 0, 0},
                      SearchCase{"most negative start", INT32_MIN, "abc", "a", 0, 0},
                      SearchCase{"pattern longer than the rest", 2, "abc", "abc", 0, 0},
                      SearchCase{"pattern exactly the rest", 2, "abc", "bc", 2, 2},
                      SearchCase{"pattern longer than the text", 1, "ab", "abc", 0, 0},
                      SearchCase{"letter case", 1, "ABC", "b?", 0, 2},
                      SearchCase{"wildcard only", 3, "abcd", "??", 3, 3},
                      SearchCase{"wildcard only, one byte left", 4, "abcd", "??", 0, 0},
                      SearchCase{"wildcard matches a question mark", 1, "a?c", "?c", 2, 2},
                      SearchCase{"question mark in the text is plain", 1, "abc", "a?", 1, 1},
                      SearchCase{"no fold above 0x7F", 1, "x\x9Ay", "\x81", 0, 0},
                      SearchCase{"bytes above 0x7F equal", 1, "x\x9Ay", "\x9A", 2, 2},
                      SearchCase{"no fold of punctuation", 1, "a[b", "{", 0, 0},
                      SearchCase{"fold of the text, not only the pattern", 1, "xMESSAGE", "message",
                                 0, 2},
                      SearchCase{"wildcard before the first fixed byte", 1, "xxab", "?b", 3, 3},
                      SearchCase{"match must fit before the end", 1, "abca", "a??", 1, 1},
                      SearchCase{"overlapping repeats", 1, "aaab", "aab", 2, 2},
                      SearchCase{"start past a match", 2, "abab", "ab", 3, 3},
                      SearchCase{"start beyond a long text", 10, "abcdefgh", "", 0, 0},
                      SearchCase{"nul bytes are ordinary", 1, std::string("a\0b", 3),
                                 std::string("\0b", 2), 2, 2}));

// Gives 0 to max_len bytes, both ends included, so empty strings do turn up. The alphabet must not
// be empty, or size() - 1 wraps around. A byte listed twice in it is picked twice as often.
std::string random_text(std::mt19937& rng, size_t max_len, const std::string& alphabet) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

TEST(SearchRandom, AgreesWithTheStraightScan) {
  std::mt19937 rng(20240611);
  const std::string text_bytes = std::string("aAbB?z Z\x81\x9A", 10);
  // The question mark stands twice among the ten bytes, so about one pattern byte in five is a
  // wildcard.
  const std::string pattern_bytes = std::string("aAbB??z Z\x81", 10);
  std::uniform_int_distribution<int> start_jitter(-2, 3);
  for (int round = 0; round < 200000; ++round) {
    std::string text = random_text(rng, 24, text_bytes);
    std::string pattern = random_text(rng, 5, pattern_bytes);
    // A third of the rounds scan from the beginning. The others start near the middle, and with
    // short texts the jitter leaves the valid range on both sides: an empty text gives starts from
    // -2 to 3.
    int32_t start = round % 3 == 0 ? 1 : static_cast<int32_t>(text.size() / 2) + start_jitter(rng);
    ASSERT_EQ(search_text(start, text, pattern), reference_search(start, text, pattern, false))
        << "text '" << text << "' pattern '" << pattern << "' start " << start;
    ASSERT_EQ(search_text_nocase(start, text, pattern),
              reference_search(start, text, pattern, true))
        << "text '" << text << "' pattern '" << pattern << "' start " << start;
  }
}

// An empty pattern counts as found in any text but an empty one, as the scan returns 0 for empty
// text before it looks at the pattern. No patterns at all gives false.
bool reference_any(const std::vector<std::string>& patterns, const std::string& text) {
  for (const std::string& p : patterns) {
    if (reference_search(1, text, p, true) != 0) return true;
  }
  return false;
}

TEST(PatternSetRandom, AgreesWithAskingEachPattern) {
  std::mt19937 rng(7);
  // The length of 12 takes in the literal's closing nul, so nul bytes occur in patterns and texts
  // too.
  const std::string bytes = std::string("aAbBc?? Z\x81\x9A", 12);
  std::uniform_int_distribution<int> count(0, 6);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> patterns;
    for (int i = count(rng); i > 0; --i) patterns.push_back(random_text(rng, 5, bytes));
    // One set answers ten texts, so anything a query left behind in it would show up in the next.
    PatternSet set(patterns);
    for (int t = 0; t < 10; ++t) {
      std::string text = random_text(rng, 30, bytes);
      ASSERT_EQ(set.found_in(text), reference_any(patterns, text))
          << "text '" << text << "' first pattern '" << (patterns.empty() ? "" : patterns[0])
          << "' of " << patterns.size();
    }
  }
}

TEST(PatternSetRandom, AgreesOnLongPatternsAndTexts) {
  std::mt19937 rng(11);
  const std::string bytes = std::string("abAB  ?xyXY\x81", 13);
  std::uniform_int_distribution<int> count(1, 8);
  std::uniform_int_distribution<size_t> cut(0, 12);
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::string> texts;
    // The texts come first because the patterns below are cut out of them.
    for (int t = 0; t < 10; ++t) texts.push_back(random_text(rng, 80, bytes));
    std::vector<std::string> patterns;
    for (int i = count(rng); i > 0; --i) {
      // Mostly pieces of the texts, so that matches are common.
      const std::string& from = texts[cut(rng) % texts.size()];
      // An empty source text must not reach the modulo. It yields an empty pattern, which every
      // non-empty text then matches.
      size_t at = from.empty() ? 0 : cut(rng) % from.size();
      // 4 to 16 bytes are asked for; substr gives fewer when the text ends sooner.
      std::string p = from.substr(at, 4 + cut(rng));
      if (!p.empty() && cut(rng) < 4) p[cut(rng) % p.size()] = '?';
      patterns.push_back(p);
    }
    PatternSet set(patterns);
    for (const std::string& text : texts) {
      ASSERT_EQ(set.found_in(text), reference_any(patterns, text)) << "text '" << text << "'";
    }
  }
}

// Board-sized sets: up to 60 texts built from a few shared pieces (as scan
// texts share "a message in" and a board name), so that many patterns share
// their keys' ends, with letters on both sides of every folding edge and
// more distinct bytes than the set has byte classes.
TEST(PatternSetRandom, AgreesOnLargeSetsOfSharedPieces) {
  std::mt19937 rng(31);
  // Holds the neighbours of A, Z, a and z on either side, and 0xC1, 0xDA, 0xE1 and 0xFA, which are
  // those four letters with the top bit set: a fold that ignored that bit would wrongly join 0xE1
  // to 0xC1.
  std::string edges = "@AZ[`az{?? \x80\xc1\xda\xe1\xfa\xff";
  for (char c = '0'; c <= '9'; ++c) edges += c;
  for (int c = 0x21; c < 0x7f; c += 5) edges += static_cast<char>(c);
  std::uniform_int_distribution<int> count(1, 60);
  std::uniform_int_distribution<int> piece_count(1, 4);
  std::uniform_int_distribution<size_t> pick_piece(0, 7);
  std::uniform_int_distribution<size_t> any(0, 1000);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 8; ++i) pieces.push_back(random_text(rng, 12, edges));
    std::vector<std::string> patterns;
    for (int i = count(rng); i > 0; --i) {
      std::string p;
      // Up to four pieces of at most 12 bytes, so a pattern can reach 48 bytes, and it is empty
      // when every piece drawn is.
      for (int j = piece_count(rng); j > 0; --j) p += pieces[pick_piece(rng)];
      if (!p.empty() && any(rng) < 300) p[any(rng) % p.size()] = '?';
      patterns.push_back(p);
    }
    PatternSet set(patterns);
    for (int t = 0; t < 20; ++t) {
      std::string text = random_text(rng, 10, edges);
      for (int j = piece_count(rng); j > 0; --j) {
        // A copy, so that the change below spoils this one text and the shared pieces stay as the
        // patterns used them.
        std::string piece = pieces[pick_piece(rng)];
        // Flip the case of a letter now and then, or spoil a byte.
        if (!piece.empty() && any(rng) < 500) {
          char& c = piece[any(rng) % piece.size()];
          // isalpha needs the cast, as a negative char is outside its domain. Flipping 0x20 turns
          // a letter into its other case, which must still match; the replacement byte for
          // non-letters usually must not.
          if (std::isalpha(static_cast<unsigned char>(c)))
            c = static_cast<char>(c ^ 0x20);
          else if (any(rng) < 300)
            c = edges[any(rng) % edges.size()];
        }
        text += piece + random_text(rng, 3, edges);
      }
      ASSERT_EQ(set.found_in(text), reference_any(patterns, text))
          << "round " << round << " text '" << text << "' of " << patterns.size();
    }
  }
}

// Every byte value against every other through a long pattern: the folding
// of whole words must fold a to z and nothing else, the bytes with the top
// bit set included.
TEST(PatternSet, FoldsOnlyAToZInLongPatterns) {
  for (int p = 0; p < 256; ++p) {
    // Sixteen bytes, with the tested one eighth. The text has the x and y runs in upper case, so
    // they match only through folding and the tested byte alone decides: 'a' finds 'A', but 0xE1
    // does not find 0xC1. When p is the question mark, every text byte matches.
    const std::string pattern = "xxxxxxx" + std::string(1, static_cast<char>(p)) + "yyyyyyyy";
    PatternSet set({pattern});
    for (int t = 0; t < 256; ++t) {
      const std::string text = "  XXXXXXX" + std::string(1, static_cast<char>(t)) + "YYYYYYYY ";
      ASSERT_EQ(set.found_in(text), reference_search(1, text, pattern, true) != 0)
          << "pattern byte " << p << " text byte " << t;
    }
  }
}

struct SetCase {
  const char* what;
  std::vector<std::string> patterns;
  std::string text;
  bool found;
};

TEST(PatternSet, Cases) {
  // In "abX" the pattern "?x?" fits only at position 1, which would need the x second, so it is
  // not found: a wildcard cannot stand for a byte past the end.
  const SetCase cases[] = {
      {"no patterns", {}, "     anything", false},
      {"empty pattern finds every text", {""}, "     x", true},
      {"empty pattern in an empty text", {""}, "", false},
      {"only the second pattern occurs", {"zzz", "left"}, "     Message LEFT", true},
      {"other case", {"MeSsAgE"}, "     message", true},
      {"wildcard", {"m?ssage"}, "     MASSAGE", true},
      {"wildcard only, long enough", {"???"}, "abc", true},
      {"wildcard only, too long", {"????"}, "abc", false},
      {"one fixed byte between wildcards", {"?x?"}, "aXb", true},
      {"one fixed byte at the very end", {"?x?"}, "abX", false},
      {"anchor near the start of the text", {"?bc"}, "bc", false},
      {"anchor pair repeated", {"aaab"}, "aaaab", true},
      {"two patterns share an anchor", {"zqab", "yqa"}, "  YQA", true},
  };
  for (const SetCase& c : cases) {
    PatternSet set(c.patterns);
    EXPECT_EQ(set.found_in(c.text), c.found) << c.what;
    // The reference must give the written answer too, since the random set tests rest on it.
    EXPECT_EQ(reference_any(c.patterns, c.text), c.found) << c.what;
  }
}

}  // namespace
}  // namespace qor
