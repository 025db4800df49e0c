// Hand-written: the exact escape set is ours; utf8proc supplies the general categories.
#include "marvolin-infer/src/cli/quoted.h"

#include <utf8proc.h>

#include <cstdint>

namespace marvolin::infer::cli {
namespace {

// Lowercase hexadecimal without leading zeros, at least `min_digits` digits.
void append_hex(std::string& out, std::uint32_t v, int min_digits) {
  // Eight digits hold any 32-bit value, so min_digits must not exceed 8.
  char buf[8];
  int n = 0;
  do {
    // Digits are stored lowest first and copied out backwards: 9 with min_digits 2 gives '9', '0',
    // then "09".
    buf[n++] = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0 || n < min_digits);
  while (n > 0) out += buf[--n];
}

bool needs_unicode_escape(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return cp != U' ';
    default:
      return false;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto [cp, n] = utf8::decode(text);
    // Zero length marks a byte that does not decode. Dropping just that one lets decoding resume
    // at the next.
    if (n == 0) {
      out += "\\x{";
      // Without the cast, a signed char of 0xff would widen to ffffffff.
      append_hex(out, static_cast<unsigned char>(text.front()), 2);
      out += '}';
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(cp), 1);
          out += '}';
        } else {
          out.append(text.substr(0, n));
        }
    }
    // The length is at least 1 here, so the loop always advances.
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace marvolin::infer::cli
