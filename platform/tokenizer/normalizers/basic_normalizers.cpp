/*
 * Text-cleaning steps that each take a string by value and return the normalized one. Most decode
 * one code point at a time and either copy its original bytes, replace them or drop them. The
 * sequence step chains others by feeding each result to the next, so the order of its stages
 * affects the outcome.
 */
#include "platform/tokenizer/normalizers/normalizers.h"

namespace marvolin::tokenizer {

std::string LowercaseNormalizer::normalize(std::string text) const {
  // ASCII letters keep their length, so they can be changed in place; other text needs a new
  // string because lowercasing may change the byte count.
  if (unicode::is_ascii(text)) {
    for (char& ch : text)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return text;
  }
  std::string out;
  out.reserve(text.size());
  const std::string_view s(text);
  for (std::size_t i = 0; i < s.size();) unicode::append_lowercase(out, unicode::next_code_point(s, i));
  return out;
}

std::string StripAccentsNormalizer::normalize(std::string text) const {
  if (unicode::is_ascii(text)) return text;
  std::string out;
  out.reserve(text.size());
  const std::string_view s(text);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next_code_point(s, i);
    // Nothing is decomposed here: an accent goes only if it is its own code point, so a
    // precomposed U+00E9 passes unless an earlier stage split it.
    if (!unicode::is_mark(c)) out.append(s.substr(start, i - start));
  }
  return out;
}

std::string StripNormalizer::normalize(std::string text) const {
  const std::string_view s(text);
  std::size_t begin = 0;
  std::size_t end = s.size();
  if (left_) {
    while (begin < end) {
      std::size_t i = begin;
      if (!unicode::is_whitespace(unicode::next_code_point(s, i))) break;
      begin = i;
    }
  }
  if (right_) {
    while (end > begin) {
      // Steps back over continuation bytes to the lead byte: for a three-byte character ending at
      // 4, start goes 3, 2, 1. If the left pass consumed everything, this loop never runs.
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      std::size_t i = start;
      if (!unicode::is_whitespace(unicode::next_code_point(s, i))) break;
      end = start;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ReplaceNormalizer::normalize(std::string text) const {
  std::vector<Match> matches;
  if (regex_)
    regex_->find_all(text, matches);
  else
    find_literal(text, literal_, matches);
  if (matches.empty()) return text;
  std::string out;
  out.reserve(text.size() + matches.size() * content_.size());
  std::size_t prev = 0;
  // Copies the gap before each match, then the replacement. This relies on matches being in
  // ascending order without overlap, or b - prev would wrap around.
  for (const auto& [b, e] : matches) {
    out.append(text, prev, b - prev);
    out += content_;
    prev = e;
  }
  out.append(text, prev, std::string::npos);
  return out;
}

std::string NmtNormalizer::normalize(std::string text) const {
  std::string out;
  out.reserve(text.size());
  const std::string_view s(text);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = unicode::next_code_point(s, i);
    // Dropped outright, while the set below becomes a space, so a tab still separates words but
    // U+0001 joins its neighbours.
    if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F || c == 0x9F)
      continue;
    if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 || (c >= 0x200B && c <= 0x200F) ||
        c == 0x2028 || c == 0x2029 || c == 0x2581 || c == 0xFEFF || c == 0xFFFD) {
      out.push_back(' ');
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string ByteLevelNormalizer::normalize(std::string text) const {
  std::string out;
  out.reserve(text.size() * 2);
  unicode::append_byte_level(out, text);
  return out;
}

std::string SequenceNormalizer::normalize(std::string text) const {
  for (const auto& stage : stages_) text = stage->normalize(std::move(text));
  return text;
}

}  // namespace marvolin::tokenizer
