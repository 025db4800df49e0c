/*
 * Packs the encoded sequences, in order, into flat token groups for the model. Each next() call
 * refills the caller's TokenGroup and resumes at next_, so repeated calls walk the whole encoding
 * until one returns false.
 */
#include "marvolin-memory/src/infer/local_model/batch_builder.h"

#include <algorithm>

namespace marvolin::memory {
namespace {

// Appends the position ids of sequence i's real tokens.
Status append_positions(const PositionRule& rule, const tokenizer::BatchEncoding& enc, std::size_t i,
                        std::vector<std::uint32_t>& out) {
  const std::uint64_t len = enc.length(i);
  const std::uint64_t base = rule.roberta ? rule.pad_token_id + 1 : enc.pad_before(i);
  // Testing base first keeps the subtraction from wrapping.
  if (base > UINT32_MAX || len > UINT32_MAX - base)
    return marvolin::error("position ids from " + std::to_string(base) + " for " + std::to_string(len) +
                           " tokens exceed the position table");
  for (std::uint64_t j = 0; j < len; ++j) out.push_back(static_cast<std::uint32_t>(base + j));
  return {};
}

}  // namespace

PositionRule position_rule(const BertConfig& config) {
  return PositionRule{uses_roberta_positions(config), config.pad_token_id};
}

Result<bool> BatchBuilder::next(TokenGroup& g) {
  g.ids.clear();
  g.type_ids.clear();
  g.positions.clear();
  // Offsets hold one entry more than members: member k owns the tokens from offsets[k] up to
  // offsets[k + 1].
  g.offsets.assign(1, 0);
  g.members.clear();
  const std::size_t n = enc_.size();
  for (; next_ < n; ++next_) {
    const std::size_t len = enc_.length(next_);
    if (len == 0 && !layout_.empty_as_padding) continue;
    const std::size_t cost = std::max<std::size_t>(len, 1);
    // The first member is taken whatever its length, so an oversized sequence gets a group and the
    // walk advances. With a budget of 100, lengths 60, 30 and 20 give a group of 90, and the third
    // opens the next.
    if (!g.members.empty() && g.ids.size() + cost > layout_.token_budget) break;
    if (len == 0) {
      g.ids.push_back(enc_.pad_id);
      g.type_ids.push_back(enc_.pad_type_id);
      const PositionRule& rule = layout_.positions;
      g.positions.push_back(
          rule.roberta ? static_cast<std::uint32_t>(std::min<std::uint64_t>(rule.pad_token_id + 1, UINT32_MAX)) : 0u);
    } else {
      auto ids = enc_.ids_of(next_);
      g.ids.insert(g.ids.end(), ids.begin(), ids.end());
      if (layout_.token_types) {
        auto types = enc_.type_ids_of(next_);
        g.type_ids.insert(g.type_ids.end(), types.begin(), types.end());
      } else {
        g.type_ids.insert(g.type_ids.end(), len, 0u);
      }
      // On failure next_ stays put and g is left partly filled, so its contents must not be used.
      if (auto ok = append_positions(layout_.positions, enc_, next_, g.positions); !ok)
        return marvolin::error(ok.error());
    }
    g.offsets.push_back(g.ids.size());
    g.members.push_back(next_);
  }
  return !g.members.empty();
}

}  // namespace marvolin::memory
