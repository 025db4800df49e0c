// Fuzzes the tokenizer.json loader and the encoder. The input is "<tokenizer.json>\0<text>":
// the first part is loaded as a tokenizer (and, if it loads, encodes the text); the text is
// also encoded by a few fixed tokenizers covering every model, with truncation and padding.
// Every batch that encodes must keep the shape promises: one sequence per input, no sequence
// longer than the truncation allows, every sequence padded to the batch's target, and an
// attention mask that is 1 exactly on the real tokens.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer/tokenizer.h"

namespace {

using marvolin::tokenizer::Direction;
using marvolin::tokenizer::PaddingParams;
using marvolin::tokenizer::Tokenizer;
using marvolin::tokenizer::TruncationParams;
using marvolin::tokenizer::TruncationStrategy;

// The one fixed document with truncation and padding of its own. Fixed 6 rounds up to a multiple
// of 4, giving 8, which is also max_length, so its sequences come out exactly 8 long. The tiny
// vocabulary still forces splits: "aba" becomes "ab" and "##a", ids 7 and 8.
constexpr const char* kWordPiece = R"({
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "special": true, "normalized": false, "lstrip": false, "rstrip": false, "single_word": false},
    {"id": 1, "content": "[UNK]", "special": true, "normalized": false, "lstrip": false, "rstrip": false, "single_word": false},
    {"id": 2, "content": "[CLS]", "special": true, "normalized": false, "lstrip": false, "rstrip": false, "single_word": false},
    {"id": 3, "content": "[SEP]", "special": true, "normalized": false, "lstrip": false, "rstrip": false, "single_word": false},
    {"id": 4, "content": "[MASK]", "special": true, "normalized": false, "lstrip": true, "rstrip": true, "single_word": false},
    {"id": 12, "content": "cat", "special": false, "normalized": true, "lstrip": false, "rstrip": false, "single_word": true}],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 10,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "a": 5, "##b": 6, "ab": 7, "##a": 8, "b": 9, "é": 10, ".": 11}},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
             {"Sequence": {"id": "B", "type_id": 1}}, {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]}, "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "truncation": {"max_length": 8, "strategy": "LongestFirst", "stride": 0, "direction": "Left"},
  "padding": {"strategy": {"Fixed": 6}, "direction": "Right", "pad_to_multiple_of": 4, "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"}
})";

// Lists merges in both accepted notations, a string and a pair. "ab" gets a leading space and
// becomes Ġ a b; the first merge gives Ġa, the third Ġab, id 8.
constexpr const char* kBpe = R"({
  "added_tokens": [{"id": 0, "content": "<s>", "special": true, "normalized": true, "lstrip": false, "rstrip": false, "single_word": false}],
  "normalizer": null,
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
  "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "fuse_unk": true, "byte_fallback": true,
            "vocab": {"<s>": 0, "</s>": 1, "<unk>": 2, "Ġ": 3, "a": 4, "b": 5, "Ġa": 6, "ab": 7, "Ġab": 8, "<0x61>": 9},
            "merges": ["Ġ a", ["a", "b"], "Ġa b"]},
  "post_processor": {"type": "Sequence", "processors": [{"type": "ByteLevel"}, {"type": "RobertaProcessing", "sep": ["</s>", 1], "cls": ["<s>", 0]}]}
})";

// Pieces compete by summed score: for "ab" the single piece ▁ab (-2.5) beats ▁, a, b (-5.0). The
// two byte pieces are the UTF-8 bytes of "é", which has no piece of its own and so reaches the
// byte fallback.
constexpr const char* kUnigram = R"({
  "added_tokens": [],
  "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
  "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "add_prefix_space": true},
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true,
            "vocab": [["<unk>", 0.0], ["▁", -2.0], ["a", -1.5], ["b", -1.5], ["▁ab", -2.5], ["<0xC3>", -6.0], ["<0xA9>", -6.0]]},
  "post_processor": {"type": "BertProcessing", "sep": ["</s>", 1], "cls": ["<s>", 0]}
})";

std::vector<Tokenizer> fixed_tokenizers() {
  std::vector<Tokenizer> out;
  for (const char* doc : {kWordPiece, kBpe, kUnigram}) {
    auto t = Tokenizer::from_json(doc);
    if (!t) __builtin_trap();  // the fixed documents must load
    out.push_back(std::move(*t));
  }
  return out;
}

[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "tokenizer broke its promise: %s\n", promise);
  std::abort();
}

// More special tokens than any fixed tokenizer adds to a pair; below this the library lets a
// sequence keep its special tokens beyond max_length.
constexpr std::size_t kMostSpecialTokens = 4;

// Works out the expected lengths from the tokenizer's settings and compares them with what the
// batch reports. Sizes and offsets are checked first because the later loops index with them.
// Needs at least one input.
void check_shape(const Tokenizer& t, const marvolin::tokenizer::BatchEncoding& b, std::size_t inputs) {
  if (b.size() != inputs) broken("one sequence per input");
  if (b.offsets.front() != 0 || b.offsets.back() != b.ids.size() || b.type_ids.size() != b.ids.size())
    broken("offsets cover ids and type ids");
  std::size_t longest = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Equal neighbours are allowed: they mark an empty sequence, as "" can give without special
    // tokens.
    if (b.offsets[i] > b.offsets[i + 1]) broken("offsets ascend");
    longest = std::max(longest, b.length(i));
  }
  if (const auto& trunc = t.truncation(); trunc && trunc->max_length >= kMostSpecialTokens)
    if (longest > trunc->max_length) broken("length <= max_length");
  std::size_t target = 0;
  // Rounds the target up to the multiple: 7 with a multiple of 5 becomes 7 + 5 - 2 = 10. A
  // multiple of 0 means no rounding and must be skipped, or the remainder would divide by zero.
  // Without padding the target stays 0 and each sequence keeps its own length.
  if (const auto& pad = t.padding()) {
    target = pad->fixed_length.value_or(longest);
    if (pad->pad_to_multiple_of && *pad->pad_to_multiple_of > 0 && target % *pad->pad_to_multiple_of != 0)
      target += *pad->pad_to_multiple_of - target % *pad->pad_to_multiple_of;
  }
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::size_t len = b.length(i);
    // Padding never shortens: a sequence of 9 with a target of 8 stays 9.
    const std::size_t padded = std::max(len, target);
    if (b.padded_length(i) != padded) broken("padded length is max(length, target)");
    const auto e = b.materialize(i);
    if (e.ids.size() != padded || e.type_ids.size() != padded || e.attention_mask.size() != padded)
      broken("materialised sequence has the padded length");
    // Real tokens fill positions first to first + len - 1. With 2 pads before 3 tokens, positions
    // 2 to 4 are real, and position 4 must hold the sequence's token 4 - 2 = 2.
    const std::size_t first = b.pad_before(i);
    std::size_t mask_sum = 0;
    for (std::size_t k = 0; k < padded; ++k) {
      const bool real = k >= first && k < first + len;
      if (e.attention_mask[k] != (real ? 1u : 0u)) broken("mask is 1 exactly on real tokens");
      mask_sum += e.attention_mask[k];
      if (!real && (e.ids[k] != b.pad_id || e.type_ids[k] != b.pad_type_id)) broken("padding holds the pad ids");
      if (real && e.ids[k] != b.ids[b.offsets[i] + k - first]) broken("real tokens in order");
    }
    // Catches a real range that runs past the end, which the checks by position miss: with first
    // 3, length 3 and padded length 5, only two ones are seen.
    if (mask_sum != len) broken("mask sums to the length");
  }
}

// Mixes empty, single and doubled text so that the lengths in a batch differ and padding has work
// to do. A batch that returns an error is accepted; only successful ones are checked.
void exercise(const Tokenizer& t, const std::string& text) {
  std::vector<std::string> texts{text, "", text + text};
  if (auto b = t.encode_batch(texts)) check_shape(t, *b, texts.size());
  if (auto b = t.encode_batch(texts, false)) check_shape(t, *b, texts.size());
  std::vector<std::pair<std::string, std::string>> pairs{{text, text}, {"", text}};
  if (auto b = t.encode_pair_batch(pairs, true)) check_shape(t, *b, pairs.size());
  if (auto b = t.encode_pair_batch(pairs, false)) check_shape(t, *b, pairs.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<Tokenizer> fixed = fixed_tokenizers();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string doc(input.substr(0, split));
  // Without a zero byte the whole input is the document and the text is empty. The test is needed
  // because npos + 1 wraps to 0, and substr would then return the whole input as text.
  const std::string text(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

  if (auto t = Tokenizer::from_json(doc)) exercise(*t, text);

  for (auto& t : fixed) exercise(t, text);
  // Truncation and padding settings that change between inputs.
  const std::size_t max_length = size % 13;
  // The settings follow from the input's size alone, so an input replays the same way. Size 29
  // gives max_length 3, strategy 2, the Unigram tokenizer, cutting on the left, and padding on the
  // right to a multiple of 4.
  const auto strategy = static_cast<TruncationStrategy>(size % 3);
  Tokenizer& t = fixed[size % fixed.size()];
  // Copies, since the tokenizer is static and shared by later inputs.
  auto saved_trunc = t.truncation();
  auto saved_pad = t.padding();
  if (t.set_truncation(TruncationParams{max_length, strategy, size % 2 ? Direction::Left : Direction::Right, 0})) {
    t.set_padding(PaddingParams{std::nullopt, size % 2 ? Direction::Right : Direction::Left, size % 5, 0, 0, "[PAD]"});
    exercise(t, text);
  }
  (void)t.set_truncation(saved_trunc);
  // Put back so that no input's result depends on those run before it; otherwise a failure might
  // not reproduce from its input alone.
  t.set_padding(saved_pad);
  return 0;
}
