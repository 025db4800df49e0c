/*
 * Cleans text in up to two passes, with a shortcut for pure ASCII. The first pass drops control
 * characters, turns whitespace into spaces and pads CJK ideographs; the second strips accents and
 * lowercases. The second reads the output of the first, after decomposing it when accents are to
 * be stripped.
 */
#include "platform/tokenizer/normalizers/normalizers.h"

namespace marvolin::tokenizer {
namespace {

// One pass over ASCII text: every step but cleaning and lowercasing is a no-op there.
std::string normalize_ascii(std::string text, bool clean_text, bool lowercase) {
  // Compacts in place: w never passes r, so no unread byte is overwritten. "a\x01B" with both
  // flags set becomes "ab", and the resize cuts off the leftover tail.
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    auto b = static_cast<unsigned char>(text[r]);
    if (clean_text) {
      if (b == '\t' || b == '\n' || b == '\r') {
        b = ' ';
      } else if (b < 0x20 || b == 0x7F) {
        continue;
      }
    }
    if (lowercase && b >= 'A' && b <= 'Z') b += 32;
    text[w++] = static_cast<char>(b);
  }
  text.resize(w);
  return text;
}

}  // namespace

std::string BertNormalizer::normalize(std::string text) const {
  if (unicode::is_ascii(text)) return normalize_ascii(std::move(text), clean_text_, lowercase_);

  std::string out;
  out.reserve(text.size() + 16);
  const std::string_view s(text);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next_code_point(s, i);
    if (clean_text_) {
      if (c == 0 || c == 0xFFFD || unicode::is_bert_control(c)) continue;
      if (unicode::is_bert_whitespace(c)) {
        out.push_back(' ');
        continue;
      }
    }
    if (handle_chinese_chars_ && unicode::is_cjk_ideograph(c)) {
      // Spaces on both sides make each ideograph a word of its own; two adjacent ones get two
      // spaces between them.
      out.push_back(' ');
      out.append(s.substr(start, i - start));
      out.push_back(' ');
      continue;
    }
    out.append(s.substr(start, i - start));
  }

  if (!strip_accents_ && !lowercase_) return out;
  // Decomposition must come first: U+00E9 becomes "e" plus U+0301, and the loop below then drops
  // the mark.
  if (strip_accents_) out = unicode::normalize(std::move(out), unicode::NormalForm::NFD);
  std::string result;
  result.reserve(out.size());
  const std::string_view t(out);
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next_code_point(t, i);
    if (strip_accents_ && unicode::is_nonspacing_mark(c)) continue;
    if (lowercase_)
      unicode::append_lowercase(result, c);
    else
      result.append(t.substr(start, i - start));
  }
  return result;
}

}  // namespace marvolin::tokenizer
