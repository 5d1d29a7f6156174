// The pattern set's road through the vector prefilter (pattern_prefilter.h).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "logpass/search.h"

namespace qor {

// Each keyed pattern's fingerprint: as many bytes as the shortest key holds
// (two or three), the first such run of its key without a blank if it has
// one (blanks stand everywhere in a log line).
void PatternSet::build_prefilter() {
  size_t width = 3;
  for (const auto& bucket : buckets_) {
    for (const Keyed& entry : bucket) width = std::min(width, entry.folded.size());
  }
  width = std::min(width, window_);
  std::vector<std::string> fingerprints;
  std::vector<const Keyed*> entries;
  for (auto& bucket : buckets_) {
    for (Keyed& entry : bucket) {
      // The key runs from fingerprint_offset (its start, for now) over at
      // least `window_` fixed bytes.
      const size_t key_at = entry.fingerprint_offset;
      size_t key_end = key_at;
      while (key_end < entry.folded.size() && entry.folded[key_end] != '?') ++key_end;
      size_t at = key_at;
      for (size_t q = key_at; q + width <= key_end; ++q) {
        if (std::string_view(entry.folded).substr(q, width).find(' ') == std::string_view::npos) {
          at = q;
          break;
        }
      }
      entry.fingerprint_offset = at;
      fingerprints.push_back(entry.folded.substr(at, width));
      entries.push_back(&entry);
    }
  }
  const std::vector<uint8_t> bucket_of = prefilter_.build(fingerprints);
  for (size_t i = 0; i < entries.size(); ++i) prefiltered_[bucket_of[i]].push_back(*entries[i]);
}

bool PatternSet::prefiltered_found_in(std::string_view text) const {
  const size_t n = text.size();
  const char* t = text.data();
  return prefilter_.scan(t, n, [&](size_t position, uint8_t buckets) {
    for (; buckets != 0; buckets &= static_cast<uint8_t>(buckets - 1)) {
      for (const Keyed& entry : prefiltered_[static_cast<size_t>(__builtin_ctz(buckets))]) {
        if (position < entry.fingerprint_offset) continue;
        const size_t candidate = position - entry.fingerprint_offset;
        if (entry.folded.size() > n - candidate) continue;
        if (matches_at(entry, t + candidate)) return true;
      }
    }
    return false;
  });
}

}  // namespace qor
