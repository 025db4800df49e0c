#pragma once
// The SentencePiece "precompiled_charsmap": a double-array trie over UTF-8 bytes whose leaves
// point into a blob of NUL-terminated replacement strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

class PrecompiledCharsmap {
 public:
  static Result<PrecompiledCharsmap> from_base64(std::string_view base64);
  static Result<PrecompiledCharsmap> from_bytes(std::string_view bytes);

  // The replacement for the shortest key that is a prefix of chunk, if any.
  std::optional<std::string_view> transform(std::string_view chunk) const;

 private:
  std::vector<std::uint32_t> trie_;
  std::string normalized_;
};

// Applies the charsmap grapheme by grapheme: a short grapheme (under 6 bytes) is looked up
// whole first; otherwise, or when that finds nothing, each character is looked up alone.
class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap charsmap) : charsmap_(std::move(charsmap)) {}
  std::string normalize(std::string text) const override;

 private:
  PrecompiledCharsmap charsmap_;
};

// Standard base64 with canonical padding, as the charsmap is stored.
Result<std::string> decode_base64(std::string_view text);

}  // namespace marvolin::tokenizer
