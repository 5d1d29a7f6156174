// One index of the copy: the sorted array of fixed-width keys, its
// tombstones and their links, and the keys waiting to join it.
#include "activity/key_index.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/bytes.h"

namespace qor {
namespace {

// A hash of the key's bytes, eight at a time.
uint64_t hash_bytes(const char* key, size_t n) {
  uint64_t h = 0x243F6A8885A308D3ull ^ n;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, key + i, std::min<size_t>(8, n - i));
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 32;
  }
  return h;
}

// Room for `n` keys with the slots at most half full.
size_t slots_for(size_t n) {
  size_t slots = 64;
  while (slots < 2 * n) slots *= 2;
  return slots;
}

}  // namespace

KeyIndex::KeyIndex(size_t width) : width_(width), entry_(width + 2) {}

void KeyIndex::append_encoded(std::string_view key, std::string& out) const {
  const size_t n = std::min(key.size(), width_);
  out.append(key.data(), n);
  out.append(width_ - n, '\0');
  out += static_cast<char>(n >> 8 & 0xFF);
  out += static_cast<char>(n & 0xFF);
}

void KeyIndex::encode_text(std::string_view text, std::string& out) const {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  n = std::min(n, width_);
  out.resize(entry_);
  char* at = out.data();
  for (size_t i = 0; i < n; ++i) at[i] = fold_byte(text[i]);
  std::memset(at + n, 0, width_ - n);
  at[width_] = static_cast<char>(n >> 8 & 0xFF);
  at[width_ + 1] = static_cast<char>(n & 0xFF);
}

int KeyIndex::compare(const char* a, const char* b) const { return std::memcmp(a, b, entry_); }

uint64_t KeyIndex::prefix_of(const char* key) const {
  if (entry_ >= 8) {
    uint64_t word;
    std::memcpy(&word, key, 8);
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) word = __builtin_bswap64(word);
    return word;
  }
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = p << 8 | (i < entry_ ? static_cast<uint8_t>(key[i]) : 0u);
  return p;
}

// The array becomes these keys, rows and prefixes (sorted, no tombstones);
// nothing waits any more.
void KeyIndex::take(std::string keys, std::vector<uint32_t> rows, std::vector<uint64_t> prefixes) {
  keys_ = std::move(keys);
  rows_ = std::move(rows);
  prefixes_ = std::move(prefixes);
  // The links are made with the first tombstone.
  ahead_.clear();
  behind_.clear();
  array_slots_.assign(slots_for(rows_.size()), 0);
  const size_t mask = array_slots_.size() - 1;
  for (size_t at = 0; at < rows_.size(); ++at) {
    const uint64_t h = hash_bytes(key_at(at), entry_);
    size_t slot = h & mask;
    while (array_slots_[slot] != 0) slot = (slot + 1) & mask;
    array_slots_[slot] = slot_entry(h, at);
  }
  live_ = rows_.size();
  waiting_keys_.clear();
  waiting_rows_.clear();
  waiting_live_ = 0;
  slots_.clear();
  ++version_;
}

// Sorts keys by their prefixes with a radix sort, a byte at a time from the
// last (passing over bytes all keys share), then each run of equal
// prefixes by the whole keys.
void KeyIndex::sort_keys(const char* keys,
                         std::vector<std::pair<uint64_t, uint32_t>>& order) const {
  const size_t n = order.size();
  // Keys of one prefix: their next eight bytes as numbers first.
  auto whole = [&](const std::pair<uint64_t, uint32_t>& a, const std::pair<uint64_t, uint32_t>& b) {
    const char* ka = keys + a.second * entry_;
    const char* kb = keys + b.second * entry_;
    if (entry_ >= 16) {
      const uint64_t wa = prefix_of(ka + 8), wb = prefix_of(kb + 8);
      if (wa != wb) return wa < wb;
    }
    return compare(ka, kb) < 0;
  };
  if (n < 64) {
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : whole(a, b);
    });
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> other(n);
  for (int shift = 0; shift < 64; shift += 8) {
    size_t count[256] = {};
    for (const auto& e : order) ++count[e.first >> shift & 0xFF];
    if (count[order[0].first >> shift & 0xFF] == n) continue;
    size_t at = 0;
    for (size_t& c : count) {
      const size_t here = c;
      c = at;
      at += here;
    }
    for (const auto& e : order) other[count[e.first >> shift & 0xFF]++] = e;
    order.swap(other);
  }
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && order[j].first == order[i].first) ++j;
    if (j - i > 1)
      std::sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                order.begin() + static_cast<std::ptrdiff_t>(j), whole);
    i = j;
  }
}

bool KeyIndex::assign(const std::string& keys, const std::vector<uint32_t>& rows) {
  const size_t n = rows.size();
  std::vector<std::pair<uint64_t, uint32_t>> order(n);
  for (size_t i = 0; i < n; ++i)
    order[i] = {prefix_of(keys.data() + i * entry_), static_cast<uint32_t>(i)};
  sort_keys(keys.data(), order);
  std::string sorted;
  sorted.reserve(n * entry_);
  std::vector<uint32_t> sorted_rows;
  sorted_rows.reserve(n);
  std::vector<uint64_t> prefixes;
  prefixes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* key = keys.data() + order[i].second * entry_;
    if (i > 0 && order[i].first == order[i - 1].first &&
        compare(key, keys.data() + order[i - 1].second * entry_) == 0)
      return false;
    sorted.append(key, entry_);
    sorted_rows.push_back(rows[order[i].second]);
    prefixes.push_back(order[i].first);
  }
  take(std::move(sorted), std::move(sorted_rows), std::move(prefixes));
  return true;
}

size_t KeyIndex::lower_bound(const char* key) const {
  const uint64_t p = prefix_of(key);
  size_t low = 0, high = size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (before(mid, p, key))
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// A slot holds the upper half of its key's hash beside the key's place + 1,
// so that a probe reads a key only when the halves match.
size_t KeyIndex::slot_of(const char* key, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(h >> 32);
  size_t slot = h & mask;
  while (slots_[slot] != 0) {
    const uint64_t entry = slots_[slot];
    const size_t at = static_cast<uint32_t>(entry) - 1;
    if (static_cast<uint32_t>(entry >> 32) == tag && waiting_rows_[at] != kNoRow &&
        compare(waiting_keys_.data() + at * entry_, key) == 0)
      return slot;
    slot = (slot + 1) & mask;
  }
  return slot;  // an empty slot: not there
}

size_t KeyIndex::position_of(const char* key, uint64_t h) const {
  if (array_slots_.empty()) return kNone;
  const size_t mask = array_slots_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(h >> 32);
  for (size_t slot = h & mask; array_slots_[slot] != 0; slot = (slot + 1) & mask) {
    const uint64_t entry = array_slots_[slot];
    const size_t at = static_cast<uint32_t>(entry) - 1;
    if (static_cast<uint32_t>(entry >> 32) == tag && compare(key_at(at), key) == 0) return at;
  }
  return kNone;
}

uint64_t KeyIndex::hash(const char* key) const { return hash_bytes(key, entry_); }

uint32_t KeyIndex::find(const char* key, uint64_t h) const {
  const size_t at = position_of(key, h);
  if (at != kNone && rows_[at] != kNoRow) return rows_[at];
  if (waiting_live_ == 0) return kNoRow;
  const uint64_t held = slots_[slot_of(key, h)];
  return held ? waiting_rows_[static_cast<uint32_t>(held) - 1] : kNoRow;
}

void KeyIndex::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t at = 0; at < waiting_rows_.size(); ++at) {
    if (waiting_rows_[at] == kNoRow) continue;
    const uint64_t h = hash_bytes(waiting_keys_.data() + at * entry_, entry_);
    size_t slot = h & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = slot_entry(h, at);
  }
}

void KeyIndex::reserve_adds(size_t count) {
  reserve_more(waiting_keys_, count * entry_);
  reserve_more(waiting_rows_, count);
  const size_t slots = slots_for(waiting_rows_.size() + count);
  if (slots > slots_.size()) rehash(slots);
}

void KeyIndex::add(const char* key, uint32_t row, uint64_t h) {
  // The slots stay at most half full, counting the waiting keys removed.
  if ((waiting_rows_.size() + 1) * 2 > slots_.size())
    rehash(std::max<size_t>(64, slots_.size() * 2));
  const size_t slot = slot_of(key, h);
  waiting_keys_.append(key, entry_);
  waiting_rows_.push_back(row);
  ++waiting_live_;
  slots_[slot] = slot_entry(h, waiting_rows_.size() - 1);
}

void KeyIndex::remove_at(size_t at) {
  rows_[at] = kNoRow;
  if (ahead_.size() != size()) {
    ahead_.resize(size());
    behind_.resize(size());
  }
  ahead_[at] = static_cast<uint32_t>(at + 1);
  behind_[at] = static_cast<int64_t>(at) - 1;
  --live_;
}

void KeyIndex::remove(const char* key) {
  const uint64_t h = hash_bytes(key, entry_);
  const size_t at = position_of(key, h);
  if (at != kNone && rows_[at] != kNoRow) return remove_at(at);
  if (waiting_live_ == 0) return;
  // The slot keeps pointing at the entry, now without a row: lookups pass
  // over it.
  const uint64_t held = slots_[slot_of(key, h)];
  if (!held) return;
  waiting_rows_[static_cast<uint32_t>(held) - 1] = kNoRow;
  --waiting_live_;
}

// The waiting keys sorted, then merged with the live keys of the array;
// prefixes decide every comparison but the ties.
void KeyIndex::settle() {
  if (waiting_live_ == 0 && live_ == size()) return;
  const char* waiting = waiting_keys_.data();
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(waiting_live_);
  for (size_t at = 0; at < waiting_rows_.size(); ++at)
    if (waiting_rows_[at] != kNoRow)
      order.emplace_back(prefix_of(waiting + at * entry_), static_cast<uint32_t>(at));
  sort_keys(waiting, order);
  const size_t n = live_ + order.size();
  std::string keys;
  keys.reserve(n * entry_);
  std::vector<uint32_t> rows;
  rows.reserve(n);
  std::vector<uint64_t> prefixes;
  prefixes.reserve(n);
  size_t i = 0, j = 0;
  while (i < size() || j < order.size()) {
    if (i < size() && rows_[i] == kNoRow) {
      ++i;
      continue;
    }
    const bool take_array =
        j == order.size() ||
        (i < size() && (prefixes_[i] != order[j].first
                            ? prefixes_[i] < order[j].first
                            : compare(key_at(i), waiting + order[j].second * entry_) < 0));
    if (take_array) {
      keys.append(key_at(i), entry_);
      rows.push_back(rows_[i]);
      prefixes.push_back(prefixes_[i++]);
    } else {
      keys.append(waiting + order[j].second * entry_, entry_);
      rows.push_back(waiting_rows_[order[j].second]);
      prefixes.push_back(order[j++].first);
    }
  }
  take(std::move(keys), std::move(rows), std::move(prefixes));
}

// Runs of tombstones are passed through their links, each link on the way
// then pointing to where the run ends, so that a walk that meets the same
// run again (as a walk deleting row after row does) passes it at once.
size_t KeyIndex::live_from(size_t at) {
  size_t end = at;
  while (end < size() && rows_[end] == kNoRow) end = ahead_[end];
  for (size_t k = at; k < end && k < size();) {
    const size_t next = ahead_[k];
    ahead_[k] = static_cast<uint32_t>(end);
    k = next;
  }
  return end < size() ? end : kNone;
}

size_t KeyIndex::live_upto(size_t at) {
  if (at == kNone) return kNone;
  int64_t end = static_cast<int64_t>(at);
  while (end >= 0 && rows_[static_cast<size_t>(end)] == kNoRow)
    end = behind_[static_cast<size_t>(end)];
  for (int64_t k = static_cast<int64_t>(at); k > end;) {
    const int64_t next = behind_[static_cast<size_t>(k)];
    behind_[static_cast<size_t>(k)] = end;
    k = next;
  }
  return end >= 0 ? static_cast<size_t>(end) : kNone;
}

}  // namespace qor
