#include "logpass/search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/bytes.h"

namespace qor {
namespace {

constexpr char kWildcard = '?';

constexpr std::array<uint8_t, 256> make_fold_table() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = static_cast<uint8_t>(fold_byte(static_cast<char>(b)));
  }
  return table;
}

// fold_byte as a table: the searches fold every byte of every event line.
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
      : a_(a),
        b_(b),
        end_(end),
        next_a_(find(a, from)),
        next_b_(a == b ? nullptr : find(b, from)) {}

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
    const char lower =
        upper >= 'A' && upper <= 'Z' ? static_cast<char>(upper + ('a' - 'A')) : upper;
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

// Keys are looked for a pair of bytes at a time: a key needs two fixed
// bytes side by side, and the window is at most this long.
constexpr size_t kLongestWindow = 255;
constexpr size_t kWordBytes = sizeof(uint64_t);

// The start and length of the longest run of fixed bytes, the earliest of
// equal ones.
std::pair<size_t, size_t> longest_fixed_run(std::string_view pattern) {
  size_t best_at = 0;
  size_t best_length = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == kWildcard) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < pattern.size() && pattern[end] != kWildcard) ++end;
    if (end - i > best_length) {
      best_at = i;
      best_length = end - i;
    }
    i = end;
  }
  return {best_at, best_length};
}

inline uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The eight bytes of `word` with a-z folded onto A-Z, all at once: a byte
// is a lower-case letter when its low seven bits lie from 0x61 to 0x7A and
// its top bit is clear; such a byte loses 0x20.
inline uint64_t fold_word(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kTops = 0x8080808080808080;
  const uint64_t low7 = word & ~kTops;
  const uint64_t from_a = low7 + kOnes * (0x80 - 'a');
  const uint64_t beyond_z = low7 + kOnes * (0x80 - 'z' - 1);
  const uint64_t lower = from_a & ~beyond_z & ~word & kTops;
  return word - (lower >> 2);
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

// The keys are found by sliding a window as long as the shortest key along
// the text and looking at its last two bytes only: a pair that stands
// nowhere in the window of any key lets the window jump past it, so most of
// a text is never looked at. Only a window whose last pair ends the window
// of some key is compared, with the patterns of its bucket; a match of a
// pattern always shows its key, so none is missed.
PatternSet::PatternSet(const std::vector<std::string>& patterns) : count_(patterns.size()) {
  struct Prepared {
    Keyed entry;
    size_t key_at;
    size_t key_length;
  };
  std::vector<Prepared> keyed;
  for (const std::string& pattern : patterns) {
    if (pattern.empty()) {
      has_empty_ = true;
      continue;
    }
    const auto [at, length] = longest_fixed_run(pattern);
    if (length == 0) {
      if (shortest_wildcards_ == 0 || pattern.size() < shortest_wildcards_) {
        shortest_wildcards_ = pattern.size();
      }
    } else if (length < 2) {
      unkeyed_.push_back(pattern);
    } else {
      Keyed entry{pattern, 0, 0, 0, 0, at};
      for (char& c : entry.folded) c = static_cast<char>(fold(c));
      keyed.push_back(Prepared{std::move(entry), at, length});
    }
  }
  if (keyed.empty()) return;

  window_ = kLongestWindow;
  for (const Prepared& p : keyed) window_ = std::min(window_, p.key_length);
  // One class per folded byte of the keys while classes last; beyond that
  // bytes share classes, which costs only needless comparisons.
  std::array<uint8_t, 256> folded_class{};
  size_t classes = 0;
  for (const Prepared& p : keyed) {
    for (size_t i = p.key_at; i < p.key_at + p.key_length; ++i) {
      uint8_t& cls = folded_class[static_cast<uint8_t>(p.entry.folded[i])];
      if (cls == 0) cls = static_cast<uint8_t>(1 + classes++ % (kClasses - 1));
    }
  }
  for (size_t b = 0; b < 256; ++b) class_of_[b] = folded_class[kFold[b]];

  shift_.assign(kCells, static_cast<uint8_t>(window_ - 1));
  bucket_of_.assign(kBucketSlots, 0);
  buckets_.emplace_back();  // bucket 0: no pattern
  for (Prepared& p : keyed) {
    Keyed& entry = p.entry;
    // The end of a key is the most telling part of an operator's text (the
    // conference or board name), so the window stands there.
    entry.window_offset = p.key_at + p.key_length - window_;
    const char* window = entry.folded.data() + entry.window_offset;
    for (size_t q = 1; q < window_; ++q) {
      uint8_t& shift = shift_[cell_of(window[q - 1], window[q])];
      shift = std::min(shift, static_cast<uint8_t>(window_ - 1 - q));
    }
    entry.head = folded_pair(window[0], window[1]);
    if (entry.folded.size() >= kWordBytes) {
      entry.first_word = words_.size() / 2;
      for (size_t at = 0; at < entry.folded.size(); at += kWordBytes) {
        // The last word ends with the pattern, overlapping the one before.
        const size_t from = std::min(at, entry.folded.size() - kWordBytes);
        uint64_t mask = 0;
        std::string bytes = entry.folded.substr(from, kWordBytes);
        for (size_t i = 0; i < kWordBytes; ++i) {
          if (bytes[i] != kWildcard) mask |= uint64_t{0xFF} << (8 * i);
        }
        words_.push_back(load_word(bytes.data()) & mask);
        words_.push_back(mask);
        ++entry.word_count;
      }
    }
    uint16_t& bucket = bucket_of_[slot_of(cell_of(window[0], window[1]),
                                          cell_of(window[window_ - 2], window[window_ - 1]))];
    if (bucket == 0) {
      buckets_.emplace_back();
      bucket = static_cast<uint16_t>(buckets_.size() - 1);
    }
    buckets_[bucket].push_back(std::move(entry));
  }
  fill_pair_shift();
  build_prefilter();
}

// The shift of every raw byte pair, the second byte selecting a row of 256.
// Bytes of one class have equal rows, so each class's row is worked out
// once and copied to the others: a pattern set is cheap to make even when a
// run, or a test, makes many. The rows are then folded into the 16 KB table
// of compact pairs, each the least shift of the pairs that share it.
void PatternSet::fill_pair_shift() {
  std::unique_ptr<uint8_t[]> full(new uint8_t[size_t{1} << 16]);
  std::array<int, kClasses> row_of_class;
  row_of_class.fill(-1);
  for (size_t second = 0; second < 256; ++second) {
    uint8_t* row = full.get() + (second << 8);
    const uint8_t cls = class_of_[second];
    if (row_of_class[cls] >= 0) {
      std::memcpy(row, full.get() + (static_cast<size_t>(row_of_class[cls]) << 8), 256);
      continue;
    }
    row_of_class[cls] = static_cast<int>(second);
    for (size_t first = 0; first < 256; ++first) {
      row[first] = shift_[static_cast<size_t>(class_of_[first]) * kClasses + cls];
    }
  }
  head_bits_.reset(new uint64_t[kCompactPairs / 64]());
  for (const auto& bucket : buckets_) {
    for (const Keyed& entry : bucket) {
      const char* window = entry.folded.data() + entry.window_offset;
      const size_t head = compact_pair(window[0], window[1]);
      head_bits_[head / 64] |= uint64_t{1} << (head % 64);
    }
  }
  pair_shift_.reset(new uint8_t[kCompactPairs]);
  std::memset(pair_shift_.get(), 0xFF, kCompactPairs);
  for (size_t pair = 0; pair < (size_t{1} << 16); ++pair) {
    const size_t compact = compact_pair(static_cast<char>(pair), static_cast<char>(pair >> 8));
    uint8_t& shift = pair_shift_[compact];
    shift = std::min(shift, full[pair]);
  }
}

bool PatternSet::found_in(std::string_view text) const {
  if (text.empty()) return false;  // nothing is found in an empty text
  if (has_empty_) return true;
  if (shortest_wildcards_ != 0 && shortest_wildcards_ <= text.size()) return true;
  for (const std::string& pattern : unkeyed_) {
    if (search_text_nocase(1, text, pattern) != 0) return true;
  }
  if (window_ == 0) return false;
  // The shift search moves on by up to window_ - 1 bytes a step: with
  // longer keys it passes over most of a line and beats the vector filter,
  // which looks at every position (as measured on a board's scan texts).
  return window_ <= kLongestPrefilteredWindow_ && prefilter_.available()
             ? prefiltered_found_in(text)
             : keyed_found_in(text);
}

bool PatternSet::matches_at(const Keyed& entry, const char* candidate) const {
  if (entry.word_count == 0) return folded_matches_at(candidate, entry.folded);
  const uint64_t* word = words_.data() + 2 * entry.first_word;
  const size_t last_from = entry.folded.size() - kWordBytes;
  for (size_t i = 0; i < entry.word_count; ++i, word += 2) {
    const size_t from = std::min(i * kWordBytes, last_from);
    if ((fold_word(load_word(candidate + from)) & word[1]) != word[0]) return false;
  }
  return true;
}

bool PatternSet::keyed_found_in(std::string_view text) const {
  const size_t n = text.size();
  const char* t = text.data();
  // `last` is the text position of the window's last byte.
  const uint8_t* pair_shift = pair_shift_.get();
  const uint64_t* head_bits = head_bits_.get();
  for (size_t last = window_ - 1; last < n;) {
    const uint8_t shift = pair_shift[compact_pair(t[last - 1], t[last])];
    if (shift != 0) {
      last += shift;
      continue;
    }
    const size_t window_at = last + 1 - window_;
    const size_t head_pair = compact_pair(t[window_at], t[window_at + 1]);
    if ((head_bits[head_pair / 64] >> (head_pair % 64) & 1) == 0) {
      ++last;
      continue;
    }
    const size_t tail = cell_of(t[last - 1], t[last]);
    const uint16_t bucket = bucket_of_[slot_of(cell_of(t[window_at], t[window_at + 1]), tail)];
    const uint16_t head = folded_pair(t[window_at], t[window_at + 1]);
    for (const Keyed& entry : buckets_[bucket]) {
      if (entry.head != head || window_at < entry.window_offset) continue;
      const size_t candidate = window_at - entry.window_offset;
      if (entry.folded.size() > n - candidate) continue;
      if (matches_at(entry, t + candidate)) return true;
    }
    ++last;
  }
  return false;
}

}  // namespace qor
