// UTF-8 well-formedness check (the rules of Unicode's table 3-7), a few lines no library call saves.
#include "platform/tokenizer/models/utf8.h"

namespace marvolin::tokenizer::utf8 {

bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t len;
    // These bound the second byte only; later ones need just the continuation pattern. E0 80 80
    // fails because 80 is below A0 (overlong), and ED A0 80 because A0 is above 9F (surrogate).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) { len = 3; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) { len = 3; hi = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) { len = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) { len = 4; hi = 0x8F; }
    else return false;
    // Must come before the reads of p[i + 1] and beyond, which a truncated last character would
    // take past the end.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (!is_continuation(p[i + k])) return false;
    i += len;
  }
  return true;
}

}  // namespace marvolin::tokenizer::utf8
