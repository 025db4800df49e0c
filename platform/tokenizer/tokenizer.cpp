// The tokenizer.json pipeline: added tokens, normalizer, pre-tokenizer, model, post-processor,
// truncation and padding. Hand-written: no C++ library reads the tokenizer.json format.
#include "platform/tokenizer/tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/common/utf8.h"
#include "platform/parallel/compute_pool.h"
#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/models/json_fields.h"
#include "platform/tokenizer/processors/processors.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;      // null: none
  std::unique_ptr<PreTokenizer> pre_tokenizer;  // null: none
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  Status encode_text(std::string_view text, std::vector<std::uint32_t>& ids) const;
  Result<Sequence> encode(std::string_view first, const std::string_view* second, bool add_special_tokens) const;
  template <class Input>
  Result<BatchEncoding> encode_all(std::size_t n, const Input& input, bool add_special_tokens) const;
};

namespace {

// --- settings read from tokenizer.json -------------------------------------------------------

Result<Direction> read_direction(const nlohmann::json& j, const std::string& what) {
  auto it = j.find("direction");
  if (it == j.end() || it->is_null()) return Direction::Right;
  if (*it == "Right") return Direction::Right;
  if (*it == "Left") return Direction::Left;
  return marvolin::error(what + ": unknown direction " + it->dump());
}

Result<std::optional<TruncationParams>> read_truncation(const nlohmann::json& j) {
  if (j.is_null()) return std::optional<TruncationParams>{};
  const std::string what = "truncation";
  if (!j.is_object()) return marvolin::error(what + ": expected an object or null");
  TruncationParams p;
  auto max = j.find("max_length");
  if (max == j.end()) return marvolin::error(what + ": missing \"max_length\"");
  auto n = json_fields::size(*max, what + " max_length");
  if (!n) return marvolin::error(n.error());
  p.max_length = *n;
  if (auto s = j.find("stride"); s != j.end() && !s->is_null()) {
    auto stride = json_fields::size(*s, what + " stride");
    if (!stride) return marvolin::error(stride.error());
    p.stride = *stride;
  }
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

Result<std::optional<PaddingParams>> read_padding(const nlohmann::json& j) {
  if (j.is_null()) return std::optional<PaddingParams>{};
  const std::string what = "padding";
  if (!j.is_object()) return marvolin::error(what + ": expected an object or null");
  PaddingParams p;
  if (auto s = j.find("strategy"); s != j.end() && !s->is_null()) {
    if (*s == "BatchLongest") {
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
  if (auto m = j.find("pad_to_multiple_of"); m != j.end() && !m->is_null()) {
    auto n = json_fields::size(*m, what + " pad_to_multiple_of");
    if (!n) return marvolin::error(n.error());
    p.pad_to_multiple_of = *n;
  }
  for (auto [key, field] : {std::pair{"pad_id", &p.pad_id}, std::pair{"pad_type_id", &p.pad_type_id}}) {
    if (auto v = j.find(key); v != j.end() && !v->is_null()) {
      auto id = json_fields::id(*v, what + " " + key);
      if (!id) return marvolin::error(id.error());
      *field = *id;
    }
  }
  auto token = json_fields::opt_string(j, "pad_token", what);
  if (!token) return marvolin::error(token.error());
  if (*token) p.pad_token = **token;
  return std::optional<PaddingParams>{p};
}

// --- truncation, as the reference library cuts a sequence or a pair --------------------------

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

// Overflowing pieces are dropped, so the stride never changes the result here.
Status truncate(Sequence& first, Sequence* second, const TruncationParams& p) {
  if (p.max_length == 0) {
    cut(first, 0, p.direction);
    if (second) cut(*second, 0, p.direction);
    return {};
  }
  const std::size_t total = first.ids.size() + (second ? second->ids.size() : 0);
  if (total <= p.max_length) return {};
  const std::size_t to_remove = total - p.max_length;
  switch (p.strategy) {
    case TruncationStrategy::LongestFirst: {
      if (!second) {
        cut(first, p.max_length, p.direction);
        return {};
      }
      std::size_t n1 = first.ids.size(), n2 = second->ids.size();
      const bool swapped = n1 > n2;
      if (swapped) std::swap(n1, n2);
      if (n1 > p.max_length) n2 = n1;
      else n2 = std::max(n1, p.max_length - n1);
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
      if (len <= to_remove)
        return marvolin::error("Truncation error: Sequence to truncate too short to respect the provided max_length");
      cut(*target, len - to_remove, p.direction);
      return {};
    }
  }
  return {};
}

constexpr std::size_t kChunk = 16;  // sequences per parallel task

}  // namespace

// --- one sequence through the pipeline -------------------------------------------------------

Status Tokenizer::Impl::encode_text(std::string_view text, std::vector<std::uint32_t>& ids) const {
  if (!utf8::valid(text)) return marvolin::error("input is not valid UTF-8");
  std::vector<AddedVocabulary::Piece> raw, norm;
  std::vector<Split> splits;
  added.split_raw(text, raw);
  for (const auto& r : raw) {
    if (r.id) {
      ids.push_back(*r.id);
      continue;
    }
    if (r.begin == r.end) continue;
    std::string section(text.substr(r.begin, r.end - r.begin));
    if (normalizer) section = normalizer->normalize(std::move(section));
    if (section.empty()) continue;
    norm.clear();
    added.split_normalized(section, norm);
    for (const auto& n : norm) {
      if (n.id) {
        ids.push_back(*n.id);
        continue;
      }
      if (n.begin == n.end) continue;
      splits.clear();
      splits.push_back(Split{section.substr(n.begin, n.end - n.begin), r.begin == 0 && n.begin == 0});
      if (pre_tokenizer) pre_tokenizer->pre_tokenize(splits);
      for (const auto& s : splits) {
        if (s.text.empty()) continue;
        if (auto st = model->tokenize(s.text, ids); !st) return st;
      }
    }
  }
  return {};
}

Result<Sequence> Tokenizer::Impl::encode(std::string_view first, const std::string_view* second,
                                         bool add_special_tokens) const {
  Sequence a, b;
  if (auto st = encode_text(first, a.ids); !st) return marvolin::error(st.error());
  a.type_ids.assign(a.ids.size(), 0);
  if (second) {
    if (auto st = encode_text(*second, b.ids); !st) return marvolin::error(st.error());
    b.type_ids.assign(b.ids.size(), 1);
  }
  if (truncation) {
    TruncationParams p = *truncation;
    const std::size_t added_count = post_processor->added_tokens(second != nullptr);
    // The room the special tokens take is subtracted (never below zero: a max_length smaller
    // than the special tokens leaves no room for text rather than disabling truncation).
    if (add_special_tokens && added_count > 0) p.max_length = p.max_length > added_count ? p.max_length - added_count : 0;
    if (auto st = truncate(a, second ? &b : nullptr, p); !st) return marvolin::error(st.error());
  }
  return post_processor->process(std::move(a), second ? &b : nullptr, add_special_tokens);
}

template <class Input>
Result<BatchEncoding> Tokenizer::Impl::encode_all(std::size_t n, const Input& input, bool add_special_tokens) const {
  std::vector<Sequence> results(n);
  std::vector<std::string> errors(n);
  std::vector<char> failed(n, 0);
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      try {
        auto r = input(i, add_special_tokens);
        if (r) {
          results[i] = std::move(*r);
        } else {
          errors[i] = std::move(r.error());
          failed[i] = 1;
        }
      } catch (const std::exception& e) {
        errors[i] = e.what();
        failed[i] = 1;
      }
    }
  };
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  auto& pool = parallel::ComputePool::global();
  if (chunks > 1 && pool.concurrency() > 1) {
    pool.parallel_for(chunks, [&](std::size_t c) { run(c * kChunk, std::min(n, (c + 1) * kChunk)); });
  } else {
    run(0, n);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (failed[i]) return marvolin::error(std::move(errors[i]));

  BatchEncoding out;
  std::size_t total = 0, longest = 0;
  for (const auto& r : results) {
    total += r.ids.size();
    longest = std::max(longest, r.ids.size());
  }
  out.ids.reserve(total);
  out.type_ids.reserve(total);
  out.offsets.reserve(n + 1);
  out.offsets.push_back(0);
  for (auto& r : results) {
    out.ids.insert(out.ids.end(), r.ids.begin(), r.ids.end());
    out.type_ids.insert(out.type_ids.end(), r.type_ids.begin(), r.type_ids.end());
    out.offsets.push_back(out.ids.size());
  }
  if (padding && n > 0) {
    std::size_t target = padding->fixed_length ? *padding->fixed_length : longest;
    if (padding->pad_to_multiple_of && *padding->pad_to_multiple_of > 0 && target % *padding->pad_to_multiple_of != 0)
      target += *padding->pad_to_multiple_of - target % *padding->pad_to_multiple_of;
    out.padded_to = target;
    out.pad_direction = padding->direction;
    out.pad_id = padding->pad_id;
    out.pad_type_id = padding->pad_type_id;
  }
  return out;
}

// --- public API ------------------------------------------------------------------------------

Encoding BatchEncoding::materialize(std::size_t i) const {
  Encoding e;
  const std::size_t len = length(i), padded = padded_length(i), pad = padded - len;
  auto ids_i = ids_of(i);
  auto types_i = type_ids_of(i);
  e.ids.reserve(padded);
  e.type_ids.reserve(padded);
  e.attention_mask.reserve(padded);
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

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
    if (!j.is_object()) return marvolin::error("tokenizer.json must hold an object");
    auto impl = std::make_unique<Impl>();
    auto field = [&](const char* key) -> const nlohmann::json& {
      static const nlohmann::json null_value;
      auto it = j.find(key);
      return it == j.end() ? null_value : *it;
    };

    if (const auto& n = field("normalizer"); !n.is_null()) {
      auto r = make_normalizer(n);
      if (!r) return marvolin::error(r.error());
      impl->normalizer = std::move(*r);
    }
    if (const auto& p = field("pre_tokenizer"); !p.is_null()) {
      auto r = make_pre_tokenizer(p);
      if (!r) return marvolin::error(r.error());
      impl->pre_tokenizer = std::move(*r);
    }
    if (field("model").is_null()) return marvolin::error("missing \"model\"");
    auto model = make_model(field("model"));
    if (!model) return marvolin::error(model.error());
    impl->model = std::move(*model);
    auto post = make_post_processor(field("post_processor"));
    if (!post) return marvolin::error(post.error());
    impl->post_processor = std::move(*post);
    auto added = AddedVocabulary::from_json(field("added_tokens"), *impl->model, impl->normalizer.get());
    if (!added) return marvolin::error(added.error());
    impl->added = std::move(*added);
    auto trunc = read_truncation(field("truncation"));
    if (!trunc) return marvolin::error(trunc.error());
    impl->truncation = *trunc;
    auto pad = read_padding(field("padding"));
    if (!pad) return marvolin::error(pad.error());
    impl->padding = *pad;
    return Tokenizer(std::move(impl));
  } catch (const nlohmann::json::parse_error& e) {
    return marvolin::error(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return marvolin::error(e.what());
  }
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return marvolin::error(path.string() + ": cannot open: " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return marvolin::error(path.string() + ": read error");
  auto t = from_json(buf.str());
  if (!t) return marvolin::error(path.string() + ": " + t.error());
  return t;
}

Status Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  if (params) {
    const std::size_t added = impl_->post_processor->added_tokens(false);
    const std::size_t effective = params->max_length > added ? params->max_length - added : 0;
    if (effective < params->stride) {
      return marvolin::error("tokenizer stride set to " + std::to_string(params->stride) +
                             ", which is greater than or equal to its effective max length of " +
                             std::to_string(effective) + " (= " + std::to_string(params->max_length) +
                             " original max length - " + std::to_string(added) + " added special tokens), ");
    }
  }
  impl_->truncation = params;
  return {};
}

const std::optional<TruncationParams>& Tokenizer::truncation() const { return impl_->truncation; }
void Tokenizer::set_padding(std::optional<PaddingParams> params) { impl_->padding = std::move(params); }
const std::optional<PaddingParams>& Tokenizer::padding() const { return impl_->padding; }

Result<BatchEncoding> Tokenizer::encode_batch(std::span<const std::string> texts, bool add_special_tokens) const {
  const Impl& impl = *impl_;
  return impl.encode_all(
      texts.size(), [&](std::size_t i, bool add) { return impl.encode(texts[i], nullptr, add); }, add_special_tokens);
}

Result<BatchEncoding> Tokenizer::encode_pair_batch(std::span<const std::pair<std::string, std::string>> pairs,
                                                   bool add_special_tokens) const {
  const Impl& impl = *impl_;
  return impl.encode_all(
      pairs.size(),
      [&](std::size_t i, bool add) {
        std::string_view second = pairs[i].second;
        return impl.encode(pairs[i].first, &second, add);
      },
      add_special_tokens);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

}  // namespace marvolin::tokenizer
