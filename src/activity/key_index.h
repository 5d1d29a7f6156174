// One index of the SQLite store's copy of a table: its keys in order as
// fixed-width byte strings with the rows' slots (mem_table.h) beside them.
// Internal to activity/.
//
// A key (a text key: trailing spaces dropped, a-z folded) is held in
// `width + 2` bytes: its bytes, zeros up to the column's width, then its
// length in two bytes, high byte first. One memcmp over those bytes orders
// keys as their texts order in unsigned bytes (a shorter key that is the
// start of a longer one first), which is the order of the SQL walk.
//
// The ordered keys form one sorted array, walked by position. A delete
// leaves a tombstone in its place (no row beside the key), so that no
// position moves; the walks skip tombstones through links that remember
// how far each run of them reaches. Keys added since the array was last
// rebuilt wait unsorted beside it, found through a small hash of their own,
// and join the array, sorted, when a walk next needs every key in order;
// that rebuild drops the tombstones. Seeks find a key through a hash of the
// array's positions, made with the array; a cursor finds its place again
// by binary search.
#ifndef QOR_ACTIVITY_KEY_INDEX_H_
#define QOR_ACTIVITY_KEY_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor {

// Room for `more` elements beyond those held, at least doubling the room
// when it grows, so that calls for a few at a time stay cheap.
template <typename Container>
void reserve_more(Container& c, size_t more) {
  const size_t wanted = c.size() + more;
  if (wanted > c.capacity()) c.reserve(std::max(wanted, 2 * c.capacity()));
}

class KeyIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // No row: a tombstone, or a key not held.
  static constexpr uint32_t kNoRow = static_cast<uint32_t>(-1);

  // An empty index for keys of at most `width` bytes.
  explicit KeyIndex(size_t width = 0);

  // The fixed-width form of `key` (at most `width` bytes) into `out`.
  void encode(std::string_view key, std::string& out) const {
    out.clear();
    append_encoded(key, out);
  }
  // The same, added at the end of `out`.
  void append_encoded(std::string_view key, std::string& out) const;
  // The fixed-width form of the text key of `text` (trailing spaces
  // dropped, a-z folded) into `out`, in one pass.
  void encode_text(std::string_view text, std::string& out) const;
  size_t entry_width() const { return entry_; }

  // Every key at once, encoded one after the other in `keys`, with their
  // rows in the same order: the array sorted afresh. False when a key is
  // held twice.
  bool assign(const std::string& keys, const std::vector<uint32_t>& rows);
  // The hash find() and add() take of an encoded key.
  uint64_t hash(const char* key) const;
  // The row held under the encoded key, or kNoRow.
  uint32_t find(const char* key) const { return find(key, hash(key)); }
  uint32_t find(const char* key, uint64_t h) const;
  // Adds an encoded key no row holds yet.
  void add(const char* key, uint32_t row) { add(key, row, hash(key)); }
  void add(const char* key, uint32_t row, uint64_t h);
  // Room for `count` keys more to be added without growing as they come.
  void reserve_adds(size_t count);
  // The encoded key's row leaves the index.
  void remove(const char* key);
  // The row at a live position of the settled array leaves the index.
  void remove_at(size_t at);

  // Walks over the sorted array; they need settled() true (settle() makes
  // it so). Positions hold until the next settle, which changes version().
  bool settled() const { return waiting_live_ == 0; }
  void settle();
  uint64_t version() const { return version_; }
  // The first position whose key is not less than the encoded key.
  size_t lower_bound(const char* key) const;
  // The first live position at or after `at` (kNone past the end), the
  // last live one at or before it (kNone before the first).
  size_t live_from(size_t at);
  size_t live_upto(size_t at);
  uint32_t row_at(size_t at) const { return rows_[at]; }
  const char* key_at(size_t at) const { return keys_.data() + at * entry_; }
  bool empty() const { return live_ == 0 && waiting_live_ == 0; }
  // The number of positions of the array, tombstones included.
  size_t size() const { return rows_.size(); }

 private:
  int compare(const char* a, const char* b) const;
  // A key's first eight bytes as a number that orders as they do.
  uint64_t prefix_of(const char* key) const;
  // Whether the key at `at` of the array orders before `key` (of prefix p).
  bool before(size_t at, uint64_t p, const char* key) const {
    return prefixes_[at] != p ? prefixes_[at] < p : compare(key_at(at), key) < 0;
  }
  void take(std::string keys, std::vector<uint32_t> rows, std::vector<uint64_t> prefixes);
  void sort_keys(const char* keys, std::vector<std::pair<uint64_t, uint32_t>>& order) const;
  // The position of the encoded key of hash `h` in the array (a
  // tombstone's too), or kNone.
  size_t position_of(const char* key, uint64_t h) const;
  // The waiting keys' hash: the slot of the key of hash `h`, or the empty
  // slot where it would go.
  size_t slot_of(const char* key, uint64_t h) const;
  // A slot's entry: the upper half of the hash, the place + 1 (0: empty).
  static uint64_t slot_entry(uint64_t h, size_t at) {
    return (h >> 32) << 32 | static_cast<uint32_t>(at + 1);
  }
  void rehash(size_t slots);

  size_t width_ = 0;
  size_t entry_ = 2;
  // The sorted array: entry_ bytes per key, the row beside it (kNoRow: a
  // tombstone), and for a tombstone how far its run of tombstones reaches
  // (the links: empty until the first tombstone).
  std::string keys_;
  std::vector<uint64_t> prefixes_;  // beside each key, for the walks' searches
  // The array's keys hashed for seeks: slot entries of positions, at most
  // half full; made again with the array.
  std::vector<uint64_t> array_slots_;
  std::vector<uint32_t> rows_;
  std::vector<uint32_t> ahead_;  // a tombstone: a later position, all dead up to it
  std::vector<int64_t> behind_;  // a tombstone: an earlier position (or -1), likewise
  size_t live_ = 0;
  // Keys added since the last rebuild, in the order they came.
  std::string waiting_keys_;
  std::vector<uint32_t> waiting_rows_;  // kNoRow: removed since
  size_t waiting_live_ = 0;
  std::vector<uint64_t> slots_;  // entries of places in waiting_
  uint64_t version_ = 0;
};

}  // namespace qor

#endif  // QOR_ACTIVITY_KEY_INDEX_H_
