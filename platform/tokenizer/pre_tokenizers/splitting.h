#pragma once
// Cutting one split at a set of matches, with what happens to the matched delimiters.
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.h"
#include "platform/tokenizer/regex/regex.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<SplitBehavior> parse_split_behavior(std::string_view name);

// Appends the non-empty pieces of split.text cut at matches (sorted, non-overlapping byte
// ranges). With invert the matches and the text between them swap roles. A piece is at the
// start when its split was and the piece begins at byte 0.
void split_on_matches(const Split& split, const std::vector<Match>& matches, SplitBehavior behavior, bool invert,
                      std::vector<Split>& out);

// Every character for which is_delimiter holds is a one-character match.
template <class Predicate>
void split_on_chars(const Split& split, Predicate is_delimiter, SplitBehavior behavior, std::vector<Split>& out);

// Runs each split through fn(const Split&, std::vector<Split>& out) and replaces the list.
template <class Fn>
void replace_splits(std::vector<Split>& splits, Fn fn) {
  std::vector<Split> out;
  out.reserve(splits.size() * 2);
  for (const Split& s : splits) fn(s, out);
  splits.swap(out);
}

}  // namespace marvolin::tokenizer

#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer {

template <class Predicate>
void split_on_chars(const Split& split, Predicate is_delimiter, SplitBehavior behavior, std::vector<Split>& out) {
  thread_local std::vector<Match> matches;
  matches.clear();
  const std::string_view s(split.text);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (is_delimiter(unicode::next_code_point(s, i))) matches.emplace_back(start, i);
  }
  split_on_matches(split, matches, behavior, false, out);
}

}  // namespace marvolin::tokenizer
