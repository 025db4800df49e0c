// SentencePiece's charsmap format has no C++ reader outside SentencePiece itself, which
// would bring its whole model runtime; the format is small enough to read here.
#include "platform/tokenizer/normalizers/precompiled.h"

#include <cstring>

#include "platform/common/utf8.h"
#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer {
namespace {

// Gives 0 to 63 for a base64 digit, for example 'a' gives 26 and '0' gives 52. The padding sign
// '=' also gives -1, so decode_base64 has to deal with it before calling this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The fields of one double-array unit.
bool has_leaf(std::uint64_t unit) { return ((unit >> 8) & 1) == 1; }
// Drops the top bit, leaving the position of a replacement in normalized_.
std::uint64_t unit_value(std::uint64_t unit) { return unit & ((1ULL << 31) - 1); }
// Keeps the top bit beside the low byte, so a unit with that bit set can never equal an input byte
// and is not mistaken for a transition.
std::uint64_t unit_label(std::uint64_t unit) { return unit & ((1ULL << 31) | 0xFF); }
// Bit 9 chooses the scale: when set, (1 << 9) >> 6 is 8 and the offset is shifted left by 8 more
// bits; when clear, the shift is 0.
std::uint64_t unit_offset(std::uint64_t unit) { return (unit >> 10) << ((unit & (1ULL << 9)) >> 6); }

}  // namespace

// Decodes four characters at a time into up to three bytes. Empty input passes the length check
// and gives an empty string.
Result<std::string> decode_base64(std::string_view text) {
  const auto bad = [] { return marvolin::error("precompiled_charsmap is not valid base64"); };
  if (text.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // Padding is accepted only in the last two places of the final group. Elsewhere '=' falls
      // through to the checks below and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad();  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return bad();
    }
    // Packs four 6-bit values into 24 bits. "QQ==" gives 16 and 16, so n is 0x410000 and the one
    // byte is 0x41, 'A'. "QR==" would leave 0x1000 in the low bits and is refused.
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) |
                            std::uint32_t(v[3]);
    // Bits beyond the decoded bytes must be zero (canonical encoding).
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return bad();
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return marvolin::error(bytes.error());
  return from_bytes(*bytes);
}

// The layout is a 4-byte little-endian trie size in bytes, then the trie units, then the
// replacement text.
Result<PrecompiledCharsmap> PrecompiledCharsmap::from_bytes(std::string_view bytes) {
  const auto bad = [] { return marvolin::error("cannot parse precompiled_charsmap"); };
  if (bytes.size() < 4) return bad();
  std::uint32_t trie_size = 0;
  // Starts at the highest byte so the result doesn't depend on the machine's byte order: 08 00 00
  // 00 gives 8, which is 2 units.
  for (int k = 3; k >= 0; --k) trie_size = (trie_size << 8) | static_cast<unsigned char>(bytes[k]);
  const std::size_t units = trie_size / 4;
  // Comparing unit counts by division avoids an overflow that multiplying a huge declared size
  // could cause, and it runs before the resize allocates anything.
  if (units > (bytes.size() - 4) / 4) return bad();
  PrecompiledCharsmap map;
  map.trie_.resize(units);
  for (std::size_t u = 0; u < units; ++u) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 4 + 4 * u);
    map.trie_[u] = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
                   (std::uint32_t(p[3]) << 24);
  }
  map.normalized_.assign(bytes.substr(4 + 4 * units));
  if (!utf8::valid(map.normalized_)) return marvolin::error("cannot parse precompiled_charsmap: replacements are not UTF-8");
  return map;
}

// The view returned points into normalized_, so it must not outlive this map. An empty view is a
// hit that deletes the input, unlike nullopt, which means no match.
std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  // A malformed trie finds nothing rather than reading outside the array.
  if (trie_.empty()) return std::nullopt;
  std::uint64_t pos = unit_offset(trie_[0]);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    // A child sits at the parent's offset XOR the input byte, and its label must equal that byte,
    // because other parents' children share the array.
    pos ^= c;
    if (pos >= trie_.size()) return std::nullopt;
    const std::uint64_t unit = trie_[pos];
    if (unit_label(unit) != c) return std::nullopt;
    pos ^= unit_offset(unit);
    if (has_leaf(unit)) {
      if (pos >= trie_.size()) return std::nullopt;
      const std::uint64_t index = unit_value(trie_[pos]);
      // An index equal to the size is allowed and yields an empty replacement.
      if (index > normalized_.size()) return std::nullopt;
      if (index < normalized_.size() && (static_cast<unsigned char>(normalized_[index]) & 0xC0) == 0x80)
        return std::nullopt;  // not the start of a character
      const std::size_t end = normalized_.find('\0', index);
      return std::string_view(normalized_).substr(index, (end == std::string::npos ? normalized_.size() : end) - index);
    }
  }
  return std::nullopt;
}

std::string PrecompiledNormalizer::normalize(std::string text) const {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  const std::string_view s(text);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = unicode::grapheme_length(s, i);
    const std::string_view grapheme = s.substr(i, len);
    i += len;
    // A hit here replaces the whole grapheme, even if the matching key covers only its first
    // bytes.
    if (len < 6) {
      if (auto norm = charsmap_.transform(grapheme)) {
        out += *norm;
        continue;
      }
    }
    // Characters without an entry are copied through unchanged.
    for (std::size_t k = 0; k < grapheme.size();) {
      const std::size_t start = k;
      unicode::next_code_point(grapheme, k);
      const std::string_view ch = grapheme.substr(start, k - start);
      if (auto norm = charsmap_.transform(ch))
        out += *norm;
      else
        out += ch;
    }
  }
  return out;
}

}  // namespace marvolin::tokenizer
