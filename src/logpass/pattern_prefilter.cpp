#include "logpass/pattern_prefilter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#if defined(__x86_64__) || defined(__i386__)
#define QOR_X86 1
#include <immintrin.h>
#else
#define QOR_X86 0
#endif

namespace qor {
namespace {

std::atomic<int> level_limit{static_cast<int>(VectorPrefilter::Level::kAvx2)};

VectorPrefilter::Level detected_level() {
#if QOR_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return VectorPrefilter::Level::kAvx2;
  if (__builtin_cpu_supports("ssse3")) return VectorPrefilter::Level::kSsse3;
#endif
  return VectorPrefilter::Level::kNone;
}

#if QOR_X86

// Letters a-z of 16 bytes folded onto A-Z: a byte from 0x61 to 0x7A moved
// by 0x1F lands on 0x80 to 0x99, the only bytes below -102 as signed.
__attribute__((target("ssse3"))) inline __m128i fold16(__m128i v) {
  const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(0x1F));
  const __m128i lower = _mm_cmplt_epi8(moved, _mm_set1_epi8(-102));
  return _mm_sub_epi8(v, _mm_and_si128(lower, _mm_set1_epi8(0x20)));
}

__attribute__((target("avx2"))) inline __m256i fold32(__m256i v) {
  const __m256i moved = _mm256_add_epi8(v, _mm256_set1_epi8(0x1F));
  const __m256i lower = _mm256_cmpgt_epi8(_mm256_set1_epi8(-102), moved);
  return _mm256_sub_epi8(v, _mm256_and_si256(lower, _mm256_set1_epi8(0x20)));
}

// The buckets of the fingerprints that may start at each of the 16 bytes
// at `at` (which must have width - 1 readable bytes after them).
__attribute__((target("ssse3"))) inline __m128i candidates16(const char* at, size_t width,
                                                            const uint8_t (*lo)[32],
                                                            const uint8_t (*hi)[32]) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i result = _mm_set1_epi8(static_cast<char>(0xFF));
  for (size_t j = 0; j < width; ++j) {
    const __m128i v = fold16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + j)));
    const __m128i low = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(lo[j])),
                                         _mm_and_si128(v, nibble));
    const __m128i high = _mm_shuffle_epi8(
        _mm_load_si128(reinterpret_cast<const __m128i*>(hi[j])),
        _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    result = _mm_and_si128(result, _mm_and_si128(low, high));
  }
  return result;
}

__attribute__((target("avx2"))) inline __m256i candidates32(const char* at, size_t width,
                                                           const uint8_t (*lo)[32],
                                                           const uint8_t (*hi)[32]) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i result = _mm256_set1_epi8(static_cast<char>(0xFF));
  for (size_t j = 0; j < width; ++j) {
    const __m256i v = fold32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + j)));
    const __m256i low = _mm256_shuffle_epi8(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(lo[j])), _mm256_and_si256(v, nibble));
    const __m256i high = _mm256_shuffle_epi8(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(hi[j])),
        _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    result = _mm256_and_si256(result, _mm256_and_si256(low, high));
  }
  return result;
}

// Hands the candidates of one step to `check`, in rising order.
template <typename Buckets>
bool report(uint32_t mask, const Buckets& buckets, size_t base, size_t n,
            bool (*check)(void*, size_t, uint8_t), void* context) {
  for (; mask != 0; mask &= mask - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
    if (base + k >= n) return false;
    if (check(context, base + k, buckets[k])) return true;
  }
  return false;
}

// From position `i` on. Steps over the text itself while 16 + width - 1
// bytes remain, then over a copy of the rest with zeros after it.
__attribute__((target("ssse3"))) bool scan_ssse3(const char* text, size_t n, size_t i,
                                                 size_t width, const uint8_t (*lo)[32],
                                                 const uint8_t (*hi)[32],
                                                 bool (*check)(void*, size_t, uint8_t),
                                                 void* context) {
  alignas(16) uint8_t buckets[16];
  for (; i + 16 + width - 1 <= n; i += 16) {
    const __m128i c = candidates16(text + i, width, lo, hi);
    const uint32_t mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_setzero_si128()))) ^ 0xFFFFu;
    if (mask == 0) continue;
    _mm_store_si128(reinterpret_cast<__m128i*>(buckets), c);
    if (report(mask, buckets, i, n, check, context)) return true;
  }
  for (; i < n; i += 16) {
    char tail[32] = {};
    std::memcpy(tail, text + i, std::min<size_t>(n - i, 18));
    const __m128i c = candidates16(tail, width, lo, hi);
    const uint32_t mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_setzero_si128()))) ^ 0xFFFFu;
    _mm_store_si128(reinterpret_cast<__m128i*>(buckets), c);
    if (report(mask, buckets, i, n, check, context)) return true;
  }
  return false;
}

__attribute__((target("avx2"))) bool scan_avx2(const char* text, size_t n, size_t width,
                                               const uint8_t (*lo)[32], const uint8_t (*hi)[32],
                                               bool (*check)(void*, size_t, uint8_t),
                                               void* context) {
  alignas(32) uint8_t buckets[32];
  size_t i = 0;
  for (; i + 32 + width - 1 <= n; i += 32) {
    const __m256i c = candidates32(text + i, width, lo, hi);
    const uint32_t mask =
        ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_setzero_si256())));
    if (mask == 0) continue;
    _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), c);
    if (report(mask, buckets, i, n, check, context)) return true;
  }
  // The rest, under 34 bytes, 16 at a time.
  return scan_ssse3(text, n, i, width, lo, hi, check, context);
}

#endif  // QOR_X86

}  // namespace

VectorPrefilter::Level VectorPrefilter::level() {
  static const Level detected = detected_level();
  return std::min(detected, static_cast<Level>(level_limit.load(std::memory_order_relaxed)));
}

void VectorPrefilter::limit_level(Level most) {
  level_limit.store(static_cast<int>(most), std::memory_order_relaxed);
}

std::vector<uint8_t> VectorPrefilter::build(const std::vector<std::string>& fingerprints) {
  width_ = 0;
  for (auto& table : lo_) table.fill(0);
  for (auto& table : hi_) table.fill(0);
  std::vector<uint8_t> bucket_of(fingerprints.size(), 0);
  if (fingerprints.empty()) return bucket_of;
  width_ = fingerprints.front().size();
  // Like fingerprints side by side in one bucket: they share the nibbles
  // they set, so the buckets name fewer positions where none stands.
  std::map<std::string, uint8_t> distinct;
  for (const std::string& f : fingerprints) distinct.emplace(f, 0);
  size_t index = 0;
  for (auto& [fingerprint, bucket] : distinct) {
    bucket = static_cast<uint8_t>(index++ * kBuckets / distinct.size());
  }
  for (size_t p = 0; p < fingerprints.size(); ++p) {
    const uint8_t bucket = distinct[fingerprints[p]];
    bucket_of[p] = bucket;
    for (size_t j = 0; j < width_; ++j) {
      const uint8_t byte = static_cast<uint8_t>(fingerprints[p][j]);
      for (size_t lane = 0; lane < 32; lane += 16) {
        lo_[j][lane + (byte & 0x0F)] |= static_cast<uint8_t>(1u << bucket);
        hi_[j][lane + (byte >> 4)] |= static_cast<uint8_t>(1u << bucket);
      }
    }
  }
  return bucket_of;
}

bool VectorPrefilter::scan_with(const char* text, size_t n, CheckFn check, void* context) const {
#if QOR_X86
  const uint8_t(*lo)[32] = reinterpret_cast<const uint8_t(*)[32]>(lo_.data());
  const uint8_t(*hi)[32] = reinterpret_cast<const uint8_t(*)[32]>(hi_.data());
  // A short text takes one 32-byte step and a tail: 16-byte steps do better.
  if (level() == Level::kAvx2 && n >= 64) return scan_avx2(text, n, width_, lo, hi, check, context);
  return scan_ssse3(text, n, 0, width_, lo, hi, check, context);
#else
  (void)text;
  (void)n;
  (void)check;
  (void)context;
  return false;
#endif
}

}  // namespace qor
