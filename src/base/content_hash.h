// The fingerprint of a caller log's bytes that the table keeps with the
// counts it made of them, so that a later look at the log can tell whether
// it still holds what was counted (and only that, or more after it).
//
// The hash is a sum over the log's 8-byte little-endian words, each word
// multiplied by an odd factor drawn from its position, finished with the
// length. Being a sum, it can be fed in pieces, in any order, from several
// threads (one ContentHash each, merged at the end), and a piece may start
// and end anywhere: a word cut between two pieces adds up to the whole word.
// Any change of one byte changes the sum. It detects accidents, not forgery.
#ifndef QOR_BASE_CONTENT_HASH_H_
#define QOR_BASE_CONTENT_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qor {

class ContentHash {
 public:
  // Adds `size` bytes that stand at `offset` in the content.
  void add(uint64_t offset, const void* data, size_t size);
  // Adds what another hash of other bytes of the same content holds.
  void merge(const ContentHash& other) { sum_ += other.sum_; }
  // The fingerprint of content `length` bytes long, every byte of which
  // has been added exactly once.
  uint64_t value(uint64_t length) const;

 private:
  uint64_t sum_ = 0;
};

// 16 lower-case hexadecimal digits, as the table stores a fingerprint.
std::string hash_text(uint64_t value);

}  // namespace qor

#endif  // QOR_BASE_CONTENT_HASH_H_
