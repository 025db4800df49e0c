/*
 * Reads padding settings, records them on a batch, and expands single sequences on demand.
 * read_padding turns JSON into PaddingParams, pad_batch works out the target length and stores it
 * in the batch with the padding ids and side, and BatchEncoding::materialize uses those stored
 * values to build one padded Encoding. pad_batch itself writes no padding tokens.
 */
#include "platform/tokenizer/padding.h"

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/truncation.h"

namespace marvolin::tokenizer {

Result<std::optional<PaddingParams>> read_padding(const nlohmann::json& j) {
  // JSON null is a success holding an empty optional, which keeps "no padding" apart from an
  // error.
  if (j.is_null()) return std::optional<PaddingParams>{};
  const std::string what = "padding";
  if (!j.is_object()) return marvolin::error(what + ": expected an object or null");
  PaddingParams p;
  if (auto s = j.find("strategy"); s != j.end() && !s->is_null()) {
    if (*s == "BatchLongest") {
      // With no fixed length, pad_batch uses the longest sequence.
      p.fixed_length.reset();
    } else if (s->is_object() && s->contains("Fixed")) {
      auto n = json_fields::size((*s)["Fixed"], what + " Fixed");
      if (!n) return marvolin::error(n.error());
      p.fixed_length = *n;
    } else {
      return marvolin::error(what + ": unknown strategy " + s->dump());
    }
  }
  auto d = read_direction(j, what);
  if (!d) return marvolin::error(d.error());
  p.direction = *d;
  auto multiple = json_fields::get_optional_size(j, what, "pad_to_multiple_of");
  if (!multiple) return marvolin::error(multiple.error());
  p.pad_to_multiple_of = *multiple;
  // Pairs each key with the member it fills, so both ids share one path; an id that is not given
  // leaves the member's default.
  for (auto [key, field] : {std::pair{"pad_id", &p.pad_id}, std::pair{"pad_type_id", &p.pad_type_id}}) {
    auto id = json_fields::get_optional_id(j, what, key);
    if (!id) return marvolin::error(id.error());
    if (*id) *field = **id;
  }
  auto token = json_fields::get_optional_string(j, what, "pad_token");
  if (!token) return marvolin::error(token.error());
  if (*token) p.pad_token = **token;
  return std::optional<PaddingParams>{p};
}

void pad_batch(BatchEncoding& batch, const PaddingParams& p, std::size_t longest) {
  std::size_t target = p.fixed_length ? *p.fixed_length : longest;
  // Rounds up, fixed lengths included: 13 with a multiple of 8 has remainder 5 and becomes 16. The
  // test for > 0 prevents a modulo by zero.
  if (p.pad_to_multiple_of && *p.pad_to_multiple_of > 0 && target % *p.pad_to_multiple_of != 0)
    target += *p.pad_to_multiple_of - target % *p.pad_to_multiple_of;
  batch.padded_to = target;
  batch.pad_direction = p.direction;
  batch.pad_id = p.pad_id;
  batch.pad_type_id = p.pad_type_id;
}

Encoding BatchEncoding::materialize(std::size_t i) const {
  Encoding e;
  // The subtraction is unsigned, so padded_length(i) must not be less than length(i).
  const std::size_t len = length(i), padded = padded_length(i), pad = padded - len;
  auto ids_i = ids_of(i);
  auto types_i = type_ids_of(i);
  e.ids.reserve(padded);
  e.type_ids.reserve(padded);
  e.attention_mask.reserve(padded);
  // Extends all three vectors by the same count to keep them parallel. With 3 tokens padded to 5
  // on the left, the mask is 0 0 1 1 1.
  auto add_padding = [&] {
    e.ids.insert(e.ids.end(), pad, pad_id);
    e.type_ids.insert(e.type_ids.end(), pad, pad_type_id);
    e.attention_mask.insert(e.attention_mask.end(), pad, 0);
  };
  if (pad_direction == Direction::Left) add_padding();
  e.ids.insert(e.ids.end(), ids_i.begin(), ids_i.end());
  e.type_ids.insert(e.type_ids.end(), types_i.begin(), types_i.end());
  e.attention_mask.insert(e.attention_mask.end(), len, 1);
  if (pad_direction == Direction::Right) add_padding();
  return e;
}

}  // namespace marvolin::tokenizer
