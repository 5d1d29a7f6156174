// Text searches with "?" in the pattern matching any one byte. Positions are
// 1-based, counted from the start of the text; 0 means not found.
//
// The edges are checked in this order: a start below 1 gives 0; an empty
// text gives 0; a start beyond the end of the text gives 0; an empty pattern
// then gives the start itself; otherwise the result is the leftmost match at
// or after the start, or 0. A "?" in the text is an ordinary byte. Neither
// routine allocates or copies its operands. Texts are shorter than 2^31 bytes.
//
// Threads: the routines keep no state of their own. A PatternSet is never
// changed once made, so any number of threads may ask one set at once
// (found_in is const and writes nothing); its copies share their tables,
// which nothing writes after the making either.
#ifndef QOR_LOGPASS_SEARCH_H_
#define QOR_LOGPASS_SEARCH_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logpass/pattern_prefilter.h"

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

  size_t size() const { return count_; }

 private:
  // A pattern found through its key, a run of fixed (non-"?") bytes that
  // every match shows: the pattern's longest. The window stands over the
  // last `window_` bytes of the key, at `window_offset` in the pattern.
  struct Keyed {
    std::string folded;  // the whole pattern with a-z folded; "?" kept
    size_t window_offset;
    uint16_t head;  // the window's first two folded bytes
    // The pattern as 8-byte words of folded bytes and their masks (0 over
    // a "?"), in words_ from first_word; none for patterns under 8 bytes.
    size_t first_word;
    size_t word_count;
    size_t fingerprint_offset;  // in the pattern: the bytes the prefilter knows it by
  };

  bool keyed_found_in(std::string_view text) const;
  bool prefiltered_found_in(std::string_view text) const;
  void build_prefilter();
  bool matches_at(const Keyed& entry, const char* candidate) const;
  size_t cell_of(char first, char second) const {
    return static_cast<size_t>(class_of_[static_cast<uint8_t>(first)]) * kClasses +
           class_of_[static_cast<uint8_t>(second)];
  }
  static size_t slot_of(size_t head_cell, size_t tail_cell) {
    return (head_cell * 61 + tail_cell) & (kBucketSlots - 1);
  }

  void fill_pair_shift();

  size_t count_ = 0;
  bool has_empty_ = false;
  // The shortest pattern made of "?" only (0: none): found in any text at
  // least that long.
  size_t shortest_wildcards_ = 0;
  // Patterns without two fixed bytes side by side: asked one by one.
  std::vector<std::string> unkeyed_;
  // The keys are looked for through a window of `window_` bytes, the length
  // of the shortest key (at most 255), slid along the text by its last two
  // bytes. Bytes are looked at through their class (class_of_: 0 for the
  // bytes of no key, letters folded), a pair of classes being one cell of
  // kCells. shift_[cell] is how far the window may move on when its last two
  // bytes fall in `cell`: 0 only for the cells of the pairs that end the
  // window of some key. The patterns of such a window are in the bucket
  // that its first and last cell select (bucket_of_, 0: none).
  static constexpr size_t kClasses = 64;
  static constexpr size_t kCells = kClasses * kClasses;
  static constexpr size_t kBucketSlots = 4096;
  size_t window_ = 0;
  std::array<uint8_t, 256> class_of_{};
  std::vector<uint8_t> shift_;
  // shift_ by the raw bytes of the pair, one load a step instead of three,
  // each byte taken as its low seven bits less 0x20 (so a-z meet A-Z,
  // and the table, 16 KB, stays in the first-level cache); pairs that meet
  // there share the least of their shifts. Filled once by the constructor
  // and never changed, so copies of the set share it.
  static constexpr size_t kCompactPairs = size_t{1} << 14;
  static size_t compact_pair(char first, char second) {
    return (static_cast<uint8_t>(first) & 0x5Fu) |
           (static_cast<size_t>(static_cast<uint8_t>(second) & 0x5Fu) << 7);
  }
  std::shared_ptr<uint8_t[]> pair_shift_;
  // A bit per compact pair that begins the window of some key: a window
  // whose last pair lets it stay is compared only when its first pair has
  // the bit, most are passed over without a look at the buckets.
  std::shared_ptr<uint64_t[]> head_bits_;
  std::vector<uint16_t> bucket_of_;
  std::vector<std::vector<Keyed>> buckets_;
  std::vector<uint64_t> words_;  // word, mask, word, mask, ...
  // The keyed patterns once more, by the bucket of the vector prefilter
  // that finds them, when the processor has one (pattern_prefilter.h,
  // search_prefilter.cpp). Used when the shortest key is at most
  // kLongestPrefilteredWindow_ bytes long.
  static constexpr size_t kLongestPrefilteredWindow_ = 4;
  VectorPrefilter prefilter_;
  std::array<std::vector<Keyed>, VectorPrefilter::kBuckets> prefiltered_;
};

}  // namespace qor

#endif  // QOR_LOGPASS_SEARCH_H_
