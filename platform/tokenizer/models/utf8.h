#pragma once
// Byte-level helpers for text already checked to be valid UTF-8.
#include <cstddef>
#include <string_view>

namespace marvolin::tokenizer::utf8 {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length in bytes of the character starting with byte b.
inline std::size_t char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

inline std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += !is_continuation(b);
  return n;
}

// Byte length of the last character of a non-empty s.
inline std::size_t last_char_len(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && is_continuation(static_cast<unsigned char>(s[i - 1]))) --i;
  return i > 0 ? s.size() - (i - 1) : s.size();
}

// Whether s is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid(std::string_view s);

}  // namespace marvolin::tokenizer::utf8
