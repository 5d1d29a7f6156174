// Inside the text searches: a vector prefilter for a PatternSet. Every
// pattern gives a fingerprint, two or three fixed bytes of it side by side
// (letters folded), and falls in one of eight buckets; the filter looks at
// 16 or 32 text positions at once and names, for each position, the buckets
// of the fingerprints that may start there. It never misses a position
// where a fingerprint stands; it may name a few where none does, so every
// candidate is checked in full by the caller.
//
// The filter needs a byte shuffle: it runs with AVX2 (32 positions a step,
// for texts of 64 bytes and more) or SSSE3 (16), whichever the processor
// has, chosen once at run time; without either (or on other processors)
// `available` is false and the set searches without it. The set uses it
// only for keys so short that its shift search cannot move on by much.
// Made once, then only read: any number of threads may use one filter at
// once.
#ifndef QOR_LOGPASS_PATTERN_PREFILTER_H_
#define QOR_LOGPASS_PATTERN_PREFILTER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qor {

class VectorPrefilter {
 public:
  static constexpr size_t kBuckets = 8;

  // Which vector unit the filter runs on, as chosen for this processor.
  enum class Level { kNone, kSsse3, kAvx2 };
  static Level level();
  // For tests and benchmarks: the filter on no more than `most`.
  static void limit_level(Level most);

  // `fingerprints`: per pattern, its folded bytes; all of one width (2 or
  // 3). Returns each pattern's bucket.
  std::vector<uint8_t> build(const std::vector<std::string>& fingerprints);
  bool available() const { return width_ != 0 && level() != Level::kNone; }

  // Calls check(position, buckets) for the positions of `text` (from 0) at
  // which a fingerprint of the given buckets may start, in rising order,
  // until check returns true; returns whether one did. Positions may come
  // up to the end of the text, where no whole pattern fits: check sees to
  // that.
  template <typename Check>
  bool scan(const char* text, size_t n, Check&& check) const {
    struct Thunk {
      static bool call(void* context, size_t position, uint8_t buckets) {
        return (*static_cast<Check*>(context))(position, buckets);
      }
    };
    return scan_with(text, n, &Thunk::call, &check);
  }

 private:
  using CheckFn = bool (*)(void* context, size_t position, uint8_t buckets);
  bool scan_with(const char* text, size_t n, CheckFn check, void* context) const;

  size_t width_ = 0;
  // Per fingerprint byte j: for each value of its low (lo_) and high (hi_)
  // nibble, the buckets whose fingerprints have it there; each table twice,
  // for both 16-byte lanes of AVX2.
  alignas(32) std::array<std::array<uint8_t, 32>, 3> lo_{};
  alignas(32) std::array<std::array<uint8_t, 32>, 3> hi_{};
};

}  // namespace qor

#endif  // QOR_LOGPASS_PATTERN_PREFILTER_H_
