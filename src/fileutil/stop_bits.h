// Inside the text input: the bytes of a block that may end or break a line
// (a carriage return, a NUL or a Ctrl-Z), one bit each, found for the whole
// block at once and then looked up for every line.
#ifndef QOR_FILEUTIL_STOP_BITS_H_
#define QOR_FILEUTIL_STOP_BITS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor {

// Bit i % 64 of bits[i / 64] set when data[i] is a stop, for i below `end`;
// 64 bytes a word, with AVX2 where the processor has it (chosen at run
// time), SSE2 or plain bytes otherwise. `bits` gets end / 64 + 1 words.
void mark_stops(const char* data, size_t end, std::vector<uint64_t>& bits);

// The first stop at or after `from` below `end`, or `end`.
inline size_t next_marked(const std::vector<uint64_t>& bits, size_t from, size_t end) {
  if (from >= end) return end;
  size_t word = from / 64;
  uint64_t w = bits[word] & (~uint64_t{0} << (from % 64));
  while (w == 0) {
    if (++word * 64 >= end) return end;
    w = bits[word];
  }
  return std::min(end, word * 64 + static_cast<size_t>(__builtin_ctzll(w)));
}

}  // namespace qor

#endif  // QOR_FILEUTIL_STOP_BITS_H_
