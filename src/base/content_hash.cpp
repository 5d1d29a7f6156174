#include "base/content_hash.h"

#include <cstring>

namespace qor {

namespace {

constexpr uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// The factor of word `index`: odd, so that the product changes with every
// change of the word.
constexpr uint64_t factor(uint64_t index) { return mix(index + 0x9E3779B97F4A7C15ull) | 1u; }

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= uint64_t{p[i]} << (8 * i);
  return w;
}

}  // namespace

void ContentHash::add(uint64_t offset, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // A head that does not start on a word: its bytes shifted to their places
  // in the word they belong to.
  const size_t lead = static_cast<size_t>(offset % 8);
  if (lead != 0 && size > 0) {
    const size_t n = size < 8 - lead ? size : 8 - lead;
    sum_ += (load_le(p, n) << (8 * lead)) * factor(offset / 8);
    p += n;
    size -= n;
    offset += n;
  }
  uint64_t index = offset / 8;
  for (; size >= 8; p += 8, size -= 8, ++index) {
    uint64_t w;
    std::memcpy(&w, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    sum_ += w * factor(index);
  }
  if (size > 0) sum_ += load_le(p, size) * factor(index);
}

uint64_t ContentHash::value(uint64_t length) const { return mix(sum_ ^ mix(length)); }

std::string hash_text(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 15u];
  return text;
}

}  // namespace qor
