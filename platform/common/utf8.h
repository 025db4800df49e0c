#pragma once
// Strict UTF-8 (Unicode's table 3-7: no overlong forms, no surrogates, nothing past U+10FFFF),
// the one check every module that takes text from outside applies. Inline because the
// tokenizer decodes every character of every text with it; a few lines no library call saves.
#include <cstddef>
#include <string_view>

namespace marvolin::utf8 {

// The character at the start of a text: its code point and byte length; length 0 when the
// text is empty or does not start with a well-formed sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

inline Decoded decode(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (n == 0) return {};
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {};
  }
  if (n < len || p[1] < lo || p[1] > hi) return {};
  c = (c << 6) | (p[1] & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return {};
    c = (c << 6) | (p[k] & 0x3F);
  }
  return {c, len};
}

// Whether all of s is well-formed UTF-8.
inline bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = decode(s.substr(i)).length;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Byte-level helpers for text already known to be valid UTF-8.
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

}  // namespace marvolin::utf8
