// Hand-written: the cut rules are the reference library's, which no C++ library offers.
#include "platform/tokenizer/truncation.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"

namespace marvolin::tokenizer {
namespace {

// Keeps n tokens, dropping from the given side, and does nothing if there are no more than n. With
// 5 tokens and n = 3, Left drops the first 2 and Right the last 2. ids and type_ids must have
// equal length.
void cut(Sequence& s, std::size_t n, Direction direction) {
  if (n >= s.ids.size()) return;
  if (direction == Direction::Left) {
    const auto drop = static_cast<std::ptrdiff_t>(s.ids.size() - n);
    s.ids.erase(s.ids.begin(), s.ids.begin() + drop);
    s.type_ids.erase(s.type_ids.begin(), s.type_ids.begin() + drop);
  } else {
    s.ids.resize(n);
    s.type_ids.resize(n);
  }
}

Status truncate_to(Sequence& first, Sequence* second, const TruncationParams& p) {
  // Handled before the strategies so that no room empties both sequences under any of them, where
  // OnlyFirst and OnlySecond could otherwise report an error.
  if (p.max_length == 0) {
    cut(first, 0, p.direction);
    if (second) cut(*second, 0, p.direction);
    return {};
  }
  const std::size_t total = first.ids.size() + (second ? second->ids.size() : 0);
  // Also keeps the subtraction below from wrapping around. Input that fits succeeds under every
  // strategy, even OnlySecond without a second sequence.
  if (total <= p.max_length) return {};
  const std::size_t to_remove = total - p.max_length;
  switch (p.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (!second) {
        cut(first, p.max_length, p.direction);
        return {};
      }
      std::size_t n1 = first.ids.size(), n2 = second->ids.size();
      // The steps below treat n1 as the shorter length; the swap is undone before cutting.
      const bool swapped = n1 > n2;
      if (swapped) std::swap(n1, n2);
      // The shorter sequence stays whole if it can, and the longer takes the rest: 3 and 10 with
      // max_length 8 become 3 and 5. The first branch avoids a negative max_length - n1 and leads
      // to the even split.
      if (n1 > p.max_length) n2 = n1;
      else n2 = std::max(n1, p.max_length - n1);
      // Both are too long, so they share the room: 6 and 10 become 4 and 4 for max_length 8. For 9
      // they become 4 and 5, the odd token going to the longer one, or to the second when they are
      // equal.
      if (n1 + n2 > p.max_length) {
        n1 = p.max_length / 2;
        n2 = n1 + p.max_length % 2;
      }
      if (swapped) std::swap(n1, n2);
      cut(first, n1, p.direction);
      cut(*second, n2, p.direction);
      return {};
    }
    case TruncationStrategy::OnlyFirst:
    case TruncationStrategy::OnlySecond: {
      Sequence* target = &first;
      if (p.strategy == TruncationStrategy::OnlySecond) {
        if (!second) return marvolin::error("Truncation error: Second sequence not provided");
        target = second;
      }
      const std::size_t len = target->ids.size();
      // The target must keep at least one token. With lengths 3 and 10 and max_length 8, 5 must
      // go: OnlyFirst fails, while OnlySecond leaves 5.
      if (len <= to_remove)
        return marvolin::error("Truncation error: Sequence to truncate too short to respect the provided max_length");
      cut(*target, len - to_remove, p.direction);
      return {};
    }
  }
  return {};
}

}  // namespace

// what only prefixes the error text. Names are matched exactly, case included, and a value that is
// not a string ends in the error as well.
Result<Direction> read_direction(const nlohmann::json& j, const std::string& what) {
  auto it = j.find("direction");
  if (it == j.end() || it->is_null()) return Direction::Right;
  if (*it == "Right") return Direction::Right;
  if (*it == "Left") return Direction::Left;
  return marvolin::error(what + ": unknown direction " + it->dump());
}

Result<std::optional<TruncationParams>> read_truncation(const nlohmann::json& j) {
  // A successful result holding an empty optional, which callers can tell apart from an error.
  if (j.is_null()) return std::optional<TruncationParams>{};
  const std::string what = "truncation";
  if (!j.is_object()) return marvolin::error(what + ": expected an object or null");
  TruncationParams p;
  auto max = j.find("max_length");
  // max_length is the one required field; an absent or null strategy or direction keeps its
  // default.
  if (max == j.end()) return marvolin::error(what + ": missing \"max_length\"");
  auto n = json_fields::size(*max, what + " max_length");
  if (!n) return marvolin::error(n.error());
  p.max_length = *n;
  auto stride = json_fields::get_optional_size(j, what, "stride");
  if (!stride) return marvolin::error(stride.error());
  p.stride = stride->value_or(0);
  if (auto s = j.find("strategy"); s != j.end() && !s->is_null()) {
    if (*s == "LongestFirst") p.strategy = TruncationStrategy::LongestFirst;
    else if (*s == "OnlyFirst") p.strategy = TruncationStrategy::OnlyFirst;
    else if (*s == "OnlySecond") p.strategy = TruncationStrategy::OnlySecond;
    else return marvolin::error(what + ": unknown strategy " + s->dump());
  }
  auto d = read_direction(j, what);
  if (!d) return marvolin::error(d.error());
  p.direction = *d;
  return std::optional<TruncationParams>{p};
}

Status check_stride(const TruncationParams& p, std::size_t special_tokens) {
  // Clamped at 0 because the unsigned subtraction would otherwise wrap to a huge room and let any
  // stride through.
  const std::size_t effective = p.max_length > special_tokens ? p.max_length - special_tokens : 0;
  if (effective < p.stride) {
    return marvolin::error("tokenizer stride set to " + std::to_string(p.stride) +
                           ", which is greater than or equal to its effective max length of " +
                           std::to_string(effective) + " (= " + std::to_string(p.max_length) +
                           " original max length - " + std::to_string(special_tokens) + " added special tokens), ");
  }
  return {};
}

Status truncate(Sequence& first, Sequence* second, const TruncationParams& p, std::size_t special_tokens) {
  if (special_tokens == 0) return truncate_to(first, second, p);
  TruncationParams room = p;
  // With max_length 2 and 3 special tokens the room is 0, which makes truncate_to empty both
  // sequences. The caller's settings stay untouched, as only the copy is reduced.
  room.max_length = p.max_length > special_tokens ? p.max_length - special_tokens : 0;
  return truncate_to(first, second, room);
}

}  // namespace marvolin::tokenizer
