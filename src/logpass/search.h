// Text searches with "?" in the pattern matching any one byte. Positions are
// 1-based, counted from the start of the text; 0 means not found.
//
// The edges are checked in this order: a start below 1 gives 0; an empty
// text gives 0; a start beyond the end of the text gives 0; an empty pattern
// then gives the start itself; otherwise the result is the leftmost match at
// or after the start, or 0. A "?" in the text is an ordinary byte. Neither
// routine allocates or copies its operands. Texts are shorter than 2^31 bytes.
#ifndef QOR_LOGPASS_SEARCH_H_
#define QOR_LOGPASS_SEARCH_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

// The leftmost match at or after `start`, bytes compared exactly.
int32_t search_text(int32_t start, std::string_view text, std::string_view pattern);
// The same with a-z and A-Z compared as equal (no other byte folded).
int32_t search_text_nocase(int32_t start, std::string_view text, std::string_view pattern);

// A fixed list of patterns prepared once for one question asked of many
// texts: is any of them found by search_text_nocase from position 1? The
// answer is always the same as asking each pattern in turn; the set only
// gets there faster, with one pass over the text for all its patterns.
class PatternSet {
 public:
  PatternSet() = default;
  explicit PatternSet(const std::vector<std::string>& patterns);

  // True when search_text_nocase(1, text, p) is not 0 for at least one
  // pattern p of the set; false for an empty set. No allocation.
  bool found_in(std::string_view text) const;

  size_t size() const { return patterns_.size(); }

 private:
  // A pattern found through its anchor: two fixed (non-"?") bytes at
  // `offset`, folded, which every match must show at that offset.
  struct Anchored {
    std::string folded;  // the pattern with a-z folded; "?" kept
    size_t offset;
  };

  bool anchored_found_in(std::string_view text) const;

  std::vector<std::string> patterns_;
  bool has_empty_ = false;
  // Patterns without two fixed bytes side by side: asked one by one.
  std::vector<std::string> unanchored_;
  // One bit per folded byte pair that is the anchor of some pattern.
  std::array<uint64_t, 65536 / 64> anchor_bits_{};
  // The anchor pairs in ascending order, and the patterns of each.
  std::vector<uint16_t> pairs_;
  std::vector<std::vector<Anchored>> buckets_;
};

}  // namespace qor

#endif  // QOR_LOGPASS_SEARCH_H_
