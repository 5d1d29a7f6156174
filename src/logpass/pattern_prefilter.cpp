/*
 * Narrows a text search to positions where a fingerprint may begin and lets a callback decide on
 * them. build turns the fingerprints into nibble tables with one bit per bucket; scan_with runs
 * vector steps over the text with those tables, and report passes candidates on until the callback
 * returns true. build must come first, since the scan takes its width and tables from it.
 */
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

using CheckFn = bool (*)(void* context, size_t position, uint8_t buckets);

// Hands the candidates of one step to `check`, in rising order.
inline bool report(uint32_t mask, const uint8_t* buckets, size_t base, size_t n, CheckFn check,
                   void* context) {
  // Clearing the lowest set bit walks upward: mask 0b10100 gives k = 2, then 4. So the first
  // position at or past n can end the loop, as the rest lie further on.
  for (; mask != 0; mask &= mask - 1) {
    const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
    if (base + k >= n) return false;
    if (check(context, base + k, buckets[k])) return true;
  }
  return false;
}

#if QOR_X86

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3")
#endif
namespace ssse3 {
using Vec = __m128i;
#define QOR_VEC_PREFIX _mm_
#define QOR_VEC_BITS si128
#include "logpass/prefilter_steps.inc"
}  // namespace ssse3
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC pop_options
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
using Vec = __m256i;
#define QOR_VEC_PREFIX _mm256_
#define QOR_VEC_BITS si256
#include "logpass/prefilter_steps.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The whole text: steps of the chosen unit over the text itself, then
// 16-byte steps over a copy of the rest with zeros after it.
__attribute__((target("ssse3"))) bool scan_x86(bool wide, const char* text, size_t n, size_t width,
                                               const uint8_t (*lo)[32], const uint8_t (*hi)[32],
                                               CheckFn check, void* context) {
  size_t i = 0;
  if (wide && avx2::steps(text, n, i, width, lo, hi, check, context)) return true;
  if (ssse3::steps(text, n, i, width, lo, hi, check, context)) return true;
  for (; i < n; i += ssse3::kStep) {
    char tail[32] = {};
    // Two bytes beyond the step are copied so that a 3-byte fingerprint at its last position meets
    // real text. With 20 bytes left, 18 are copied, and the next round takes the last 4.
    std::memcpy(tail, text + i, std::min<size_t>(n - i, ssse3::kStep + 2));
    if (ssse3::step(tail, i, n, width, lo, hi, check, context)) return true;
  }
  return false;
}

#endif  // QOR_X86

}  // namespace

VectorPrefilter::Level VectorPrefilter::level() {
  // Detection runs once, but the limit is read on every call; it can lower the level, not raise it
  // above the CPU's.
  static const Level detected = detected_level();
  return std::min(detected, static_cast<Level>(level_limit.load(std::memory_order_relaxed)));
}

void VectorPrefilter::limit_level(Level most) {
  level_limit.store(static_cast<int>(most), std::memory_order_relaxed);
}

// Returns the bucket of each fingerprint in input order. They must all be as long as the first,
// whose size sets width_; an empty list leaves zeroed tables and width 0.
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
    // The map is sorted, so neighbours share a bucket: with 8 buckets and 20 distinct
    // fingerprints, indexes 0 to 2 go to bucket 0, 3 and 4 to bucket 1, and 19 to bucket 7.
    bucket = static_cast<uint8_t>(index++ * kBuckets / distinct.size());
  }
  for (size_t p = 0; p < fingerprints.size(); ++p) {
    const uint8_t bucket = distinct[fingerprints[p]];
    bucket_of[p] = bucket;
    for (size_t j = 0; j < width_; ++j) {
      const uint8_t byte = static_cast<uint8_t>(fingerprints[p][j]);
      // A 256-bit byte shuffle looks up within each 16-byte lane, so both halves hold the same
      // table: 'a' (0x61) sets its bit at 1 and 17 in lo_, at 6 and 22 in hi_.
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
  return scan_x86(level() == Level::kAvx2 && n >= 64, text, n, width_, lo, hi, check, context);
#else
  (void)text;
  (void)n;
  (void)check;
  (void)context;
  // Nothing was searched, so false says nothing about the text here; level() is kNone in such a
  // build.
  return false;
#endif
}

}  // namespace qor
