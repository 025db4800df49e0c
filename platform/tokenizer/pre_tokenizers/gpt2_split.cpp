#include "platform/tokenizer/pre_tokenizers/gpt2_split.h"

#include <utf8proc.h>

#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer {
namespace {

enum Kind : unsigned char { kLetter, kNumber, kSpace, kOther };

Kind kind_of(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return kLetter;
    if (c >= '0' && c <= '9') return kNumber;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return kSpace;
    return kOther;
  }
  if (unicode::is_whitespace(c)) return kSpace;
  const int cat = unicode::category(c);
  if (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) return kLetter;
  if (cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO) return kNumber;
  return kOther;
}

struct Cursor {
  std::string_view s;
  // Kind of the character at i and the index after it.
  Kind at(std::size_t i, std::size_t& next) const {
    next = i;
    return kind_of(unicode::next_code_point(s, next));
  }
};

}  // namespace

void gpt2_matches(std::string_view s, std::vector<Match>& out) {
  const Cursor cur{s};
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Contractions, lowercase only, as the pattern spells them.
    if (s[i] == '\'' && i + 1 < n) {
      const char a = s[i + 1];
      if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        out.emplace_back(i, i + 2);
        i += 2;
        continue;
      }
      if (i + 2 < n) {
        const char b = s[i + 2];
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
          out.emplace_back(i, i + 3);
          i += 3;
          continue;
        }
      }
    }
    // An optional single space, then a run of letters, of numbers, or of other symbols.
    std::size_t j = s[i] == ' ' ? i + 1 : i;
    if (j < n) {
      std::size_t next;
      const Kind k = cur.at(j, next);
      if (k != kSpace) {
        std::size_t end = next;
        while (end < n) {
          std::size_t after;
          if (cur.at(end, after) != k) break;
          end = after;
        }
        out.emplace_back(i, end);
        i = end;
        continue;
      }
    }
    // Whitespace: the whole run at the end of the text, else all but its last character (which
    // then leads the next word), else the single whitespace character.
    std::size_t end = i;
    std::size_t last = i;
    while (end < n) {
      std::size_t after;
      if (cur.at(end, after) != kSpace) break;
      last = end;
      end = after;
    }
    if (end == i) {  // cannot happen for valid text: every character has a kind
      ++i;
      continue;
    }
    if (end < n && last > i) end = last;
    out.emplace_back(i, end);
    i = end;
  }
}

}  // namespace marvolin::tokenizer
