#include "base/content_hash.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define QOR_HASH_AVX2 1
#else
#define QOR_HASH_AVX2 0
#endif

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

#if QOR_HASH_AVX2

bool have_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

// The low 64 bits of each lane's product: AVX2 multiplies 32-bit halves.
__attribute__((target("avx2"))) inline __m256i mul64(__m256i a, __m256i b) {
  const __m256i low = _mm256_mul_epu32(a, b);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

__attribute__((target("avx2"))) inline __m256i xor_shift(__m256i x, int bits) {
  return _mm256_xor_si256(x, _mm256_srl_epi64(x, _mm_cvtsi32_si128(bits)));
}

// The sum of word * factor(index) over `words` whole words from word
// `index` on, four at a time: the same sum as the plain loop, lane by lane.
__attribute__((target("avx2"))) uint64_t sum_words_avx2(const unsigned char* p, size_t words,
                                                        uint64_t index) {
  const __m256i m1 = _mm256_set1_epi64x(static_cast<long long>(0xBF58476D1CE4E5B9ull));
  const __m256i m2 = _mm256_set1_epi64x(static_cast<long long>(0x94D049BB133111EBull));
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i four = _mm256_set1_epi64x(4);
  __m256i x =
      _mm256_add_epi64(_mm256_set1_epi64x(static_cast<long long>(index + 0x9E3779B97F4A7C15ull)),
                       _mm256_set_epi64x(3, 2, 1, 0));
  __m256i sum = _mm256_setzero_si256();
  for (size_t i = 0; i + 4 <= words; i += 4, p += 32, x = _mm256_add_epi64(x, four)) {
    __m256i f = mul64(xor_shift(x, 30), m1);
    f = _mm256_or_si256(xor_shift(mul64(xor_shift(f, 27), m2), 31), one);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    sum = _mm256_add_epi64(sum, mul64(w, f));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

#endif  // QOR_HASH_AVX2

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
#if QOR_HASH_AVX2 && !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
  if (size >= 64 && have_avx2()) {
    const size_t words = size / 32 * 4;
    sum_ += sum_words_avx2(p, words, index);
    p += 8 * words;
    size -= 8 * words;
    index += words;
  }
#endif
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
