/*
 * Cuts one split at given matches and decides what becomes of the matched text. split_on_matches
 * first covers the whole text with alternating gap and match segments, then lets the behavior turn
 * these into pieces, and finally copies the kept, non-empty pieces to the output. The matches must
 * be sorted and must not overlap, since the gaps are worked out from the end of the previous
 * match.
 */
#include "platform/tokenizer/pre_tokenizers/splitting.h"
#include <algorithm>

namespace marvolin::tokenizer {
namespace {

// A half-open byte range [begin, end) of the split's text.
struct Segment {
  std::size_t begin, end;
  bool flag;  // is a match while classifying; "remove" once the behavior is applied
};

}  // namespace

Result<SplitBehavior> parse_split_behavior(std::string_view name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  return marvolin::error("unknown split behavior '" + std::string(name) + "'");
}

void split_on_matches(const Split& split, const std::vector<Match>& matches, SplitBehavior behavior, bool invert,
                      std::vector<Split>& out) {
  const std::size_t n = split.text.size();
  if (n == 0) return;
  // With invert the unmatched text is the delimiter, so this shortcut would be wrong: Removed, for
  // one, must then drop the whole split.
  if (matches.empty() && !invert) {  // nothing to cut: the split stays whole
    out.push_back(split);
    return;
  }
  thread_local std::vector<Segment> segments;
  thread_local std::vector<Segment> pieces;
  segments.clear();
  pieces.clear();
  std::size_t prev = 0;
  for (const auto& [b, e] : matches) {
    // Gaps carry the flag invert and matches its opposite, so from here on a set flag means
    // delimiter in both modes.
    if (prev != b) segments.push_back({prev, b, invert});
    segments.push_back({b, e, !invert});
    prev = e;
  }
  if (prev != n) segments.push_back({prev, n, invert});

  switch (behavior) {
    case SplitBehavior::Isolated:
      for (const auto& s : segments) pieces.push_back({s.begin, s.end, false});
      break;
    case SplitBehavior::Removed:
      for (const auto& s : segments) pieces.push_back({s.begin, s.end, s.flag});
      break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (const auto& s : segments) {
        // Neighbours with equal flags join: for digit matches, "a12b" gives "a", "12", "b".
        if (s.flag == previous && !pieces.empty())
          pieces.back().end = s.end;
        else
          pieces.push_back({s.begin, s.end, false});
        previous = s.flag;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (const auto& s : segments) {
        // Only the first delimiter of a row joins the text before it: "a--b" gives "a-", "-", "b".
        if (s.flag && !previous && !pieces.empty())
          pieces.back().end = s.end;
        else
          pieces.push_back({s.begin, s.end, false});
        previous = s.flag;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      // Walking backwards mirrors the case above, so the delimiter nearest the following text
      // joins it: "a--b" gives "a", "-", "-b". The reverse below restores text order.
      for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->flag && !previous && !pieces.empty())
          pieces.back().begin = it->begin;
        else
          pieces.push_back({it->begin, it->end, false});
        previous = it->flag;
      }
      std::reverse(pieces.begin(), pieces.end());
      break;
    }
  }
  for (const auto& p : pieces) {
    if (p.flag || p.begin == p.end) continue;
    out.push_back(Split{split.text.substr(p.begin, p.end - p.begin), split.at_start && p.begin == 0});
  }
}

}  // namespace marvolin::tokenizer
