#pragma once
// The GPT-2 word pattern ('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)
// scanned by hand: the same matches as the regex, without a regex engine in the hot path.
#include <string_view>
#include <vector>

#include "platform/tokenizer/regex/regex.h"

namespace marvolin::tokenizer {

inline constexpr std::string_view kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Appends the pattern's matches in text (valid UTF-8) to out.
void gpt2_matches(std::string_view text, std::vector<Match>& out);

}  // namespace marvolin::tokenizer
