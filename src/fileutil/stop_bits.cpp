/*
 * Turns a block of text into a bitmap of its stop bytes, so that a line reader can skip from stop
 * to stop. mark_stops has whole 64-byte groups done by the widest helper the processor can run,
 * then does the remaining bytes itself.
 */
#include "fileutil/stop_bits.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qor {

namespace {

constexpr char kCr = '\r';
constexpr char kNul = '\0';
constexpr char kCtrlZ = 26;

#if defined(__x86_64__)
// The stops of 64 bytes at `at` as one word, 32 bytes a step.
__attribute__((target("avx2"))) uint64_t stops_avx2(const char* at) {
  const __m256i cr = _mm256_set1_epi8(kCr);
  const __m256i nul = _mm256_setzero_si256();
  const __m256i sub = _mm256_set1_epi8(kCtrlZ);
  uint64_t word = 0;
  for (int half = 0; half < 2; ++half) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * half));
    const __m256i stops =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, cr), _mm256_cmpeq_epi8(v, nul)),
                        _mm256_cmpeq_epi8(v, sub));
    // The cast to uint32_t keeps a stop at byte 31, the mask's sign bit, from spreading into bits
    // 32 to 63.
    word |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(stops))} << (32 * half);
  }
  return word;
}

bool have_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

// The stops of 64 bytes at `at` as one word, 16 bytes a step where the
// processor has SSE2 (always, on x86-64), a byte a step otherwise.
uint64_t stops_of_word(const char* at) {
  uint64_t word = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(kCr);
  const __m128i nul = _mm_setzero_si128();
  const __m128i sub = _mm_set1_epi8(kCtrlZ);
  for (int quarter = 0; quarter < 4; ++quarter) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * quarter));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, nul)),
                                       _mm_cmpeq_epi8(v, sub));
    // A stop at byte 35 is bit 3 of quarter 2 and lands on bit 3 + 32 = 35.
    word |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(stops))} << (16 * quarter);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = at[i];
    if (c == kCr || c == kNul || c == kCtrlZ) word |= uint64_t{1} << i;
  }
#endif
  return word;
}

}  // namespace

void mark_stops(const char* data, size_t end, std::vector<uint64_t>& bits) {
  bits.resize(end / 64 + 1);
  size_t word = 0;
#if defined(__x86_64__)
  if (have_avx2()) {
    for (; (word + 1) * 64 <= end; ++word) bits[word] = stops_avx2(data + 64 * word);
  }
#endif
  // Finds nothing left to do after the AVX2 loop, which ends on the same condition.
  for (; (word + 1) * 64 <= end; ++word) bits[word] = stops_of_word(data + 64 * word);
  uint64_t last = 0;
  // Byte by byte, since a 64-byte load here would read past `end`.
  for (size_t i = 64 * word; i < end; ++i) {
    const char c = data[i];
    if (c == kCr || c == kNul || c == kCtrlZ) last |= uint64_t{1} << (i % 64);
  }
  // `word` is now end / 64, the last slot; it is written even with no bytes left over, so a reused
  // vector keeps no old bits.
  bits[word] = last;
}

}  // namespace qor
