// The tokenizer.json pipeline: added tokens, normalizer, pre-tokenizer, model, post-processor,
// then truncation and padding (their own files). Hand-written: no C++ library reads the tokenizer.json format.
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
#include "platform/tokenizer/padding.h"
#include "platform/tokenizer/processors/processors.h"
#include "platform/tokenizer/stages.h"
#include "platform/tokenizer/truncation.h"

namespace marvolin::tokenizer {

// Holds the configured stages and settings. Encoding only reads them, which is what lets many
// threads share one Impl. model and post_processor are used without a null check, so both must be
// set before a Tokenizer is built around it.
struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;      // null: none
  std::unique_ptr<PreTokenizer> pre_tokenizer;  // null: none
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  AddedVocabulary added;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;

  // Appends to ids without clearing it. If the model fails partway, the ids found so far stay in
  // the vector, so a caller must discard them on error.
  Status encode_text(std::string_view text, std::vector<std::uint32_t>& ids) const;
  // A non-null second makes the input a pair, even when that text is empty. Truncation runs before
  // the post-processor, so special tokens are never cut away.
  Result<Sequence> encode(std::string_view first, const std::string_view* second, bool add_special_tokens) const;
  // input(i, add_special_tokens) yields the Result<Sequence> of item i. It is called from several
  // threads at once, so it must not change shared state.
  template <class Input>
  Result<BatchEncoding> encode_all(std::size_t n, const Input& input, bool add_special_tokens) const;
};

namespace {

// 40 inputs make three tasks: 0 to 16, 16 to 32 and 32 to 40.
constexpr std::size_t kChunk = 16;  // sequences per parallel task

}  // namespace

// --- one sequence through the pipeline -------------------------------------------------------

Status Tokenizer::Impl::encode_text(std::string_view text, std::vector<std::uint32_t>& ids) const {
  if (!utf8::valid(text)) return marvolin::error("input is not valid UTF-8");
  std::vector<AddedVocabulary::Piece> raw, norm;
  std::vector<Split> splits;
  // Added tokens are looked for twice: here in the text as given, and again in each remaining
  // section after normalizing. A piece with an id is finished and bypasses all later stages; the
  // order of the pieces keeps ids in text order.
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
    // From here the piece offsets count bytes of section, not of text, since normalizing may have
    // changed the length.
    added.split_normalized(section, norm);
    for (const auto& n : norm) {
      if (n.id) {
        ids.push_back(*n.id);
        continue;
      }
      if (n.begin == n.end) continue;
      splits.clear();
      // Both offsets must be 0, because n.begin restarts at 0 in every section. If a three-byte
      // added token opens the text, the section after it has n.begin 0 but r.begin 3, so it is not
      // at the start.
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
  // type_ids must stay as long as ids, since truncation cuts both by the same count. The first
  // text gets type 0 and the second type 1.
  a.type_ids.assign(a.ids.size(), 0);
  if (second) {
    if (auto st = encode_text(*second, b.ids); !st) return marvolin::error(st.error());
    b.type_ids.assign(b.ids.size(), 1);
  }
  if (truncation) {
    const std::size_t added_count = post_processor->added_tokens(second != nullptr);
    // Room is reserved only for tokens that will really be added: with max_length 512 and 3 added
    // tokens the text may keep 509, but all 512 when add_special_tokens is false.
    if (auto st = truncate(a, second ? &b : nullptr, *truncation, add_special_tokens ? added_count : 0); !st)
      return marvolin::error(st.error());
  }
  return post_processor->process(std::move(a), second ? &b : nullptr, add_special_tokens);
}

template <class Input>
Result<BatchEncoding> Tokenizer::Impl::encode_all(std::size_t n, const Input& input, bool add_special_tokens) const {
  std::vector<Sequence> results(n);
  std::vector<std::string> errors(n);
  // char rather than bool, because vector<bool> packs its elements into shared words and tasks
  // writing neighbouring items would race. Each task writes only the slots of its own range, so no
  // lock is needed.
  std::vector<char> failed(n, 0);
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // An exception becomes the error of its own item, so it does not leave the task and is
      // reported like any other failure.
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
  // Rounds up so that a partial last chunk counts. An empty batch gives 0 chunks and takes the
  // inline branch, where run(0, 0) does nothing.
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  auto& pool = parallel::ComputePool::global();
  if (chunks > 1 && pool.concurrency() > 1) {
    pool.parallel_for(chunks, [&](std::size_t c) { run(c * kChunk, std::min(n, (c + 1) * kChunk)); });
  } else {
    run(0, n);
  }
  // Checked in input order after all work is done, so the error returned is that of the lowest
  // failing index, however the tasks were scheduled.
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
  // The leading 0 gives n + 1 entries: sequences of 3 and 5 tokens yield 0, 3, 8. An empty batch
  // still holds the single 0, so size() is 0.
  out.offsets.push_back(0);
  for (auto& r : results) {
    out.ids.insert(out.ids.end(), r.ids.begin(), r.ids.end());
    out.type_ids.insert(out.type_ids.end(), r.type_ids.begin(), r.type_ids.end());
    out.offsets.push_back(out.ids.size());
  }
  if (padding && n > 0) pad_batch(out, *padding, longest);
  return out;
}

// --- public API ------------------------------------------------------------------------------

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Builds the stages in dependency order and returns at the first error; the half-built Impl is
// then freed by its unique_ptr. Exceptions, such as JSON type errors raised while building a
// stage, are turned into error results too.
Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
    if (!j.is_object()) return marvolin::error("tokenizer.json must hold an object");
    auto impl = std::make_unique<Impl>();
    // Makes an absent key look the same as an explicit null. null_value is static because the
    // lambda returns a reference to it.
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
    // Must come after the normalizer and the model are in place, as reading the added tokens uses
    // both.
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
    // Caught ahead of std::exception, its base class, so that only syntax errors get the "invalid
    // JSON" prefix.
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
  // Errors from parsing carry no path, so it is put in front below.
  auto t = from_json(buf.str());
  if (!t) return marvolin::error(path.string() + ": " + t.error());
  return t;
}

// A refused stride leaves the previous setting in force, since the check comes before the
// assignment. Encoding reads this setting without a lock, so it must not be changed while an
// encode call is running; the same holds for set_padding.
Status Tokenizer::set_truncation(std::optional<TruncationParams> params) {
  if (params) {
    if (auto st = check_stride(*params, impl_->post_processor->added_tokens(false)); !st) return st;
  }
  impl_->truncation = params;
  return {};
}

// The reference points into the Impl, so it shows later set_truncation calls and must not outlive
// the tokenizer.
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
        // A local view gives encode an address to take; it only has to live until that call
        // returns.
        std::string_view second = pairs[i].second;
        return impl.encode(pairs[i].first, &second, add);
      },
      add_special_tokens);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens take precedence: if the model knows the same string under another id, the added
  // one is returned.
  if (auto id = impl_->added.token_to_id(token)) return id;
  return impl_->model->token_to_id(token);
}

}  // namespace marvolin::tokenizer
