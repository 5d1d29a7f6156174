// Fuzz target: the two text searches and the prepared pattern set against a
// plain scan written out here, straight from the search rules. Any
// difference in a result is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "logpass/search.h"

namespace {

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// The search rules, checked in their stated order, by the slowest honest
// means: every candidate position compared byte by byte.
int32_t reference_search(int32_t start, const std::string& text, const std::string& pattern,
                         bool nocase) {
  const int64_t n = static_cast<int64_t>(text.size());
  const int64_t k = static_cast<int64_t>(pattern.size());
  if (start < 1) return 0;
  if (n == 0) return 0;
  int64_t a = n - (start - 1);
  if (a <= 0) return 0;
  if (k == 0) return start;
  for (int64_t c = start; k <= a; ++c, --a) {
    bool match = true;
    for (int64_t j = 1; j <= k && match; ++j) {
      const unsigned char p = static_cast<unsigned char>(pattern[static_cast<size_t>(j - 1)]);
      const unsigned char t = static_cast<unsigned char>(text[static_cast<size_t>(c + j - 2)]);
      if (p == '?') continue;
      match = nocase ? fold(p) == fold(t) : p == t;
    }
    if (match) return static_cast<int32_t>(c);
  }
  return 0;
}

// A pattern cut from the text itself, with some bytes turned into "?" or
// into the other letter case, so that matches are common and not only the
// misses of random patterns get tested.
std::string pattern_from_text(FuzzedDataProvider& fdp, const std::string& text) {
  if (text.empty()) return std::string();
  const size_t from = fdp.ConsumeIntegralInRange<size_t>(0, text.size() - 1);
  const size_t length = fdp.ConsumeIntegralInRange<size_t>(0, text.size() - from);
  std::string pattern = text.substr(from, length);
  const uint64_t mask = fdp.ConsumeIntegral<uint64_t>();
  for (size_t i = 0; i < pattern.size() && i < 32; ++i) {
    const unsigned bits = static_cast<unsigned>(mask >> (2 * i)) & 3u;
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    if (bits == 1) pattern[i] = '?';
    if (bits == 2 && c >= 'a' && c <= 'z') pattern[i] = static_cast<char>(c - 'a' + 'A');
    if (bits == 2 && c >= 'A' && c <= 'Z') pattern[i] = static_cast<char>(c - 'A' + 'a');
  }
  return pattern;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::string text = fdp.ConsumeRandomLengthString(1024);
  const int32_t start =
      fdp.ConsumeIntegralInRange<int32_t>(-2, static_cast<int32_t>(text.size()) + 2);
  // Up to more patterns than a configuration admits, so that sets whose
  // keys share their ends and bytes beyond the byte classes are met too.
  const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, 64);
  std::vector<std::string> patterns;
  for (size_t i = 0; i < count && fdp.remaining_bytes() > 0; ++i) {
    if (fdp.ConsumeBool()) {
      patterns.push_back(pattern_from_text(fdp, text));
    } else {
      patterns.push_back(fdp.ConsumeRandomLengthString(40));
    }
  }

  bool any_found = false;
  for (const std::string& pattern : patterns) {
    check(qor::search_text(start, text, pattern) == reference_search(start, text, pattern, false));
    check(qor::search_text_nocase(start, text, pattern) ==
          reference_search(start, text, pattern, true));
    any_found = any_found || reference_search(1, text, pattern, true) != 0;
  }
  const qor::PatternSet set(patterns);
  check(set.size() == patterns.size());
  check(set.found_in(text) == any_found);
  return 0;
}
