#include "logpass/search.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace qor {
namespace {

constexpr char kWildcard = '?';

constexpr std::array<uint8_t, 256> make_fold_table() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = static_cast<uint8_t>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b);
  }
  return table;
}

// a-z onto A-Z; every other byte, those above 0x7F included, stays.
constexpr std::array<uint8_t, 256> kFold = make_fold_table();

inline uint8_t fold(char c) { return kFold[static_cast<uint8_t>(c)]; }

struct ExactBytes {
  static bool equal(char pattern_byte, char text_byte) { return pattern_byte == text_byte; }
};

struct FoldedBytes {
  static bool equal(char pattern_byte, char text_byte) {
    return fold(pattern_byte) == fold(text_byte);
  }
};

template <typename Compare>
bool matches_at(const char* text, std::string_view pattern) {
  for (size_t j = 0; j < pattern.size(); ++j) {
    if (pattern[j] != kWildcard && !Compare::equal(pattern[j], text[j])) return false;
  }
  return true;
}

// The next byte equal to `a` or `b` in [from, end), or nullptr. Each byte
// value keeps its own memchr position, so a byte that is rare in the text
// costs one fast scan instead of a byte-by-byte walk.
class AnchorFinder {
 public:
  AnchorFinder(char a, char b, const char* from, const char* end)
      : a_(a), b_(b), end_(end), next_a_(find(a, from)), next_b_(a == b ? nullptr : find(b, from)) {}

  const char* next() const {
    if (!next_a_) return next_b_;
    if (!next_b_) return next_a_;
    return std::min(next_a_, next_b_);
  }

  // Moves past `at`, a position that next() returned.
  void pass(const char* at) {
    if (at == next_a_) next_a_ = find(a_, at + 1);
    if (at == next_b_) next_b_ = find(b_, at + 1);
  }

 private:
  const char* find(char c, const char* from) const {
    if (from >= end_) return nullptr;
    return static_cast<const char*>(std::memchr(from, c, static_cast<size_t>(end_ - from)));
  }

  char a_;
  char b_;
  const char* end_;
  const char* next_a_;
  const char* next_b_;
};

// The leftmost match by a straight scan in effect: a match at candidate c
// must show the pattern's first fixed byte at c + anchor, so only the
// candidates where that byte stands are compared in full, in text order.
template <typename Compare>
int32_t search(int32_t start, std::string_view text, std::string_view pattern, bool fold_anchor) {
  if (start < 1) return 0;
  const size_t n = text.size();
  if (n == 0) return 0;
  const size_t from = static_cast<size_t>(start) - 1;
  if (from >= n) return 0;
  const size_t k = pattern.size();
  if (k == 0) return start;
  const size_t available = n - from;
  if (k > available) return 0;

  const size_t anchor = pattern.find_first_not_of(kWildcard);
  if (anchor == std::string_view::npos) return start;  // "?" only: any k bytes match

  const char first = pattern[anchor];
  char other = first;
  if (fold_anchor) {
    const char upper = static_cast<char>(fold(first));
    const char lower = upper >= 'A' && upper <= 'Z' ? static_cast<char>(upper + ('a' - 'A')) : upper;
    other = first == upper ? lower : upper;
  }
  const char* base = text.data();
  const size_t last_candidate = n - k;
  AnchorFinder finder(first, other, base + from + anchor, base + last_candidate + anchor + 1);
  for (const char* at = finder.next(); at != nullptr; finder.pass(at), at = finder.next()) {
    const char* candidate = at - anchor;
    if (matches_at<Compare>(candidate, pattern)) {
      return static_cast<int32_t>(candidate - base) + 1;
    }
  }
  return 0;
}

inline uint16_t folded_pair(char first, char second) {
  return static_cast<uint16_t>(fold(first) | fold(second) << 8);
}

// A rough rank of how often a folded byte stands in a caller log: anchors
// made of rare bytes are checked less often.
int byte_weight(uint8_t b) {
  static constexpr std::string_view kCommon = " ETAOINSHRDLCUMWFGYPB";
  size_t rank = kCommon.find(static_cast<char>(b));
  if (rank != std::string_view::npos) return static_cast<int>(kCommon.size() - rank) + 10;
  if (b >= '0' && b <= '9') return 20;
  if (b == ':' || b == '.' || b == ',' || b == '-') return 15;
  return 1;
}

// The offset of the pair of fixed bytes side by side that is least likely
// to stand in a text, or npos when the pattern has no such pair.
size_t choose_anchor(std::string_view pattern) {
  size_t best = std::string_view::npos;
  int best_weight = 0;
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] == kWildcard || pattern[i + 1] == kWildcard) continue;
    int weight = byte_weight(fold(pattern[i])) * byte_weight(fold(pattern[i + 1]));
    if (best == std::string_view::npos || weight < best_weight) {
      best = i;
      best_weight = weight;
    }
  }
  return best;
}

bool folded_matches_at(const char* text, const std::string& folded) {
  for (size_t j = 0; j < folded.size(); ++j) {
    const char p = folded[j];
    if (p != kWildcard && static_cast<char>(fold(text[j])) != p) return false;
  }
  return true;
}

}  // namespace

int32_t search_text(int32_t start, std::string_view text, std::string_view pattern) {
  return search<ExactBytes>(start, text, pattern, false);
}

int32_t search_text_nocase(int32_t start, std::string_view text, std::string_view pattern) {
  return search<FoldedBytes>(start, text, pattern, true);
}

PatternSet::PatternSet(const std::vector<std::string>& patterns) : patterns_(patterns) {
  std::map<uint16_t, std::vector<Anchored>> by_pair;
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) {
      has_empty_ = true;
      continue;
    }
    const size_t offset = choose_anchor(pattern);
    if (offset == std::string_view::npos) {
      unanchored_.push_back(pattern);
      continue;
    }
    Anchored entry{pattern, offset};
    for (char& c : entry.folded) c = static_cast<char>(fold(c));
    by_pair[folded_pair(pattern[offset], pattern[offset + 1])].push_back(std::move(entry));
  }
  for (auto& [pair, entries] : by_pair) {
    anchor_bits_[pair >> 6] |= uint64_t{1} << (pair & 63);
    pairs_.push_back(pair);
    buckets_.push_back(std::move(entries));
  }
}

bool PatternSet::found_in(std::string_view text) const {
  if (text.empty()) return false;  // nothing is found in an empty text
  if (has_empty_) return true;
  for (const std::string& pattern : unanchored_) {
    if (search_text_nocase(1, text, pattern) != 0) return true;
  }
  return !pairs_.empty() && anchored_found_in(text);
}

bool PatternSet::anchored_found_in(std::string_view text) const {
  const size_t n = text.size();
  const char* t = text.data();
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint16_t pair = folded_pair(t[i], t[i + 1]);
    if ((anchor_bits_[pair >> 6] >> (pair & 63) & 1) == 0) continue;
    const size_t bucket =
        static_cast<size_t>(std::lower_bound(pairs_.begin(), pairs_.end(), pair) - pairs_.begin());
    for (const Anchored& entry : buckets_[bucket]) {
      if (i < entry.offset) continue;
      const size_t candidate = i - entry.offset;
      if (entry.folded.size() > n - candidate) continue;
      if (folded_matches_at(t + candidate, entry.folded)) return true;
    }
  }
  return false;
}

}  // namespace qor
