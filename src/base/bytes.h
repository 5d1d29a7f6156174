// Small byte rules shared by every subsystem: the folding of a-z onto A-Z,
// the key a text is compared under, texts of a fixed width, and the 32-bit
// little-endian codec of the record images. All of it inline: these sit on
// the hot paths of the store and the passes.
#ifndef QOR_BASE_BYTES_H_
#define QOR_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qor {

// a-z onto A-Z; every other byte (digits, punctuation, bytes 0x80 and above)
// stays as it is.
constexpr char fold_byte(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline void fold_in_place(std::string& text) {
  for (char& c : text) c = fold_byte(c);
}

inline std::string fold_ascii(std::string_view text) {
  std::string out(text);
  fold_in_place(out);
  return out;
}

// Whether two texts are equal with a-z and A-Z taken as the same.
inline bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold_byte(a[i]) != fold_byte(b[i])) return false;
  return true;
}

// The key a text is compared under: trailing spaces (0x20 only) dropped and
// a-z folded, so that texts differing only in those are one key. Into a
// buffer that keeps its memory from call to call.
inline void assign_text_key(std::string& out, std::string_view text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  out.assign(text.data(), n);
  fold_in_place(out);
}

inline std::string text_key(std::string_view text) {
  std::string key;
  assign_text_key(key, text);
  return key;
}

// `text` cut to `width` bytes or padded on the right with spaces, in place.
inline void assign_fixed_width(std::string& out, std::string_view text, size_t width) {
  out.assign(text.substr(0, width));
  out.resize(width, ' ');
}

// The 32-bit integer columns of the record images: little-endian two's
// complement.
constexpr uint32_t load_le32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline void store_le32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

}  // namespace qor

#endif  // QOR_BASE_BYTES_H_
