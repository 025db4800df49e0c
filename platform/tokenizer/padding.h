#pragma once
// Padding: the "padding" settings of tokenizer.json, and the padded length of a batch, which
// stores only its real tokens (see BatchEncoding).
#include <cstddef>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::tokenizer {

// null gives no padding.
Result<std::optional<PaddingParams>> read_padding(const nlohmann::json& j);

// Records in `batch` the length every sequence is padded up to (the fixed length, or the
// longest in the batch, rounded up to pad_to_multiple_of) and the padding's ids and side.
void pad_batch(BatchEncoding& batch, const PaddingParams& p, std::size_t longest);

}  // namespace marvolin::tokenizer
