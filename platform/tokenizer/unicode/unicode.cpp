/*
 * Classifies, lowercases, normalises and segments UTF-8 text one code point at a time. Text comes
 * in through next_code_point, which decodes and moves the caller's index, and goes back out
 * through append_utf8, so a caller can walk a string, test each code point and rebuild it. Several
 * of the class tests settle ASCII by plain comparison and ask utf8proc for the general category of
 * the rest. No state lasts between calls except the byte-level table, which is built on first use
 * and only read afterwards.
 */
#include "platform/tokenizer/unicode/unicode.h"

#include <cstdlib>

#include <utf8proc.h>

#include "platform/common/utf8.h"

namespace marvolin::tokenizer::unicode {

char32_t next_code_point(std::string_view s, std::size_t& i) {
  // i may equal s.size() but not exceed it, because substr throws std::out_of_range past the end.
  const auto d = utf8::decode(s.substr(i));
  if (d.length == 0) {
    ++i;
    return 0xFFFD;
  }
  i += d.length;
  return d.code_point;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Two bytes carry 5 + 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  // The bytes must be read as unsigned char: where char is signed, a byte such as 0xC3 would be
  // negative and pass as ASCII. Empty text counts as ASCII.
  for (unsigned char b : s)
    if (b >= 0x80) return false;
  return true;
}

// The range test comes before the cast, since a large char32_t could turn negative as a signed
// value. Anything above U+10FFFF counts as unassigned.
int category(char32_t c) { return c > 0x10FFFF ? UTF8PROC_CATEGORY_CN : utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

bool is_whitespace(char32_t c) {
  // U+001C to U+001F end here as false: of the controls up to U+0020, only tab to carriage return
  // count.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  // Other numbers (No) are left out, so U+00B2, superscript two, is numeric for is_numeric but no
  // word character.
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      break;
  }
  // Joiners and the circled/squared letters that are Alphabetic although their category is So.
  return c == 0x200C || c == 0x200D || (c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) ||
         (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189);
}

bool is_punctuation(char32_t c) {
  const int cat = category(c);
  // Relies on utf8proc numbering its punctuation categories consecutively from PC to PO.
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool is_bert_punctuation(char32_t c) {
  // These ranges include ASCII symbols such as '$' and '+', whose category is not P*, so
  // is_punctuation alone would miss them.
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
  return is_punctuation(c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const int cat = category(c);
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}

bool is_bert_control(char32_t c) {
  // Must come before the test below, which would otherwise report these three as controls.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x80) return false;
  const int cat = category(c);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CO;
}

bool is_bert_whitespace(char32_t c) { return is_whitespace(c); }

bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// No nonspacing mark lies below U+0300, so the comparison spares most Latin text the lookup.
bool is_nonspacing_mark(char32_t c) { return c >= 0x300 && category(c) == UTF8PROC_CATEGORY_MN; }

bool is_mark(char32_t c) {
  if (c < 0x300) return false;
  const int cat = category(c);
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // utf8proc_tolower returns a single code point, so this case is written out as 'i' plus CC 87,
  // the UTF-8 form of U+0307.
  if (c == 0x130) {  // the one unconditional one-to-many lowercase mapping
    out += "i\xCC\x87";
    return;
  }
  append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

std::string normalize(std::string text, NormalForm form) {
  if (is_ascii(text)) return text;
  // UTF8PROC_NULLTERM is not set, so utf8proc_map goes by the length passed and a NUL byte inside
  // the text does not cut it short.
  int options = UTF8PROC_STABLE;
  switch (form) {
    case NormalForm::NFC: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::NFD: options |= UTF8PROC_DECOMPOSE; break;
    // COMPAT also replaces compatibility characters: the ligature U+FB01 becomes "fi" here but
    // stays whole under NFC.
    case NormalForm::NFKC: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::NFKD: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
  }
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &out,
                                          static_cast<utf8proc_option_t>(options));
  if (n < 0) return text;  // malformed UTF-8 never reaches here; keep the text as it is
  std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  // utf8proc_map allocates the buffer with malloc and the caller owns it; result already holds its
  // own copy.
  std::free(out);
  return result;
}

std::size_t grapheme_length(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  // Carried from pair to pair, because some breaks depend on more than two neighbours: of four
  // regional indicators, the first two form one cluster of 8 bytes.
  utf8proc_int32_t state = 0;
  char32_t prev = next_code_point(s, i);
  while (i < s.size()) {
    // Decodes ahead with a copy of the index; i moves only once cur is known to belong to the
    // cluster. For "e" plus U+0301 the result is 1 + 2 = 3.
    std::size_t j = i;
    const char32_t cur = next_code_point(s, j);
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev), static_cast<utf8proc_int32_t>(cur),
                                         &state))
      break;
    prev = cur;
    i = j;
  }
  return i - start;
}

}  // namespace marvolin::tokenizer::unicode

namespace marvolin::tokenizer::unicode {
namespace {

// The 68 bytes outside the printable ranges take U+0100 to U+0143 in byte order: 0x00 becomes
// U+0100, space (0x20) U+0120, and 0xAD, the last, U+0143. Printable bytes stay below U+0100, so
// no two bytes share a character and the mapping can be reversed.
struct ByteLevelTable {
  std::string chars[256];
  ByteLevelTable() {
    auto printable = [](unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; };
    char32_t next = 0x100;
    for (unsigned b = 0; b < 256; ++b) append_utf8(chars[b], printable(b) ? char32_t(b) : next++);
  }
};

const ByteLevelTable& byte_level_table() {
  // Initialising a local static is thread-safe in C++, so concurrent first callers share one
  // finished table.
  static const ByteLevelTable table;
  return table;
}

}  // namespace

const std::string& byte_level_char(unsigned char b) { return byte_level_table().chars[b]; }

void append_byte_level(std::string& out, std::string_view text) {
  const auto& table = byte_level_table();
  for (unsigned char b : text) out += table.chars[b];
}

}  // namespace marvolin::tokenizer::unicode
