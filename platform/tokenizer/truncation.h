#pragma once
// Truncation: the "truncation" settings of tokenizer.json, and cutting an encoded sequence or
// pair down to max_length the way the reference library does.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/stages.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::tokenizer {

// null gives no truncation.
Result<std::optional<TruncationParams>> read_truncation(const nlohmann::json& j);

// The "direction" field of a truncation or padding object; absent or null is Right.
Result<Direction> read_direction(const nlohmann::json& j, const std::string& what);

// Refuses a stride that is not below the room left once `special_tokens` are added.
Status check_stride(const TruncationParams& p, std::size_t special_tokens);

// Cuts `first` (and `second` of a pair) so that they and `special_tokens` fit max_length.
// A max_length below the special tokens leaves no room for text rather than disabling
// truncation. Overflowing pieces are dropped, so the stride never changes the result here.
Status truncate(Sequence& first, Sequence* second, const TruncationParams& p, std::size_t special_tokens);

}  // namespace marvolin::tokenizer
