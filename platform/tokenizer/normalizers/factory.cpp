/*
 * Turns a JSON description into a tree of Normalizer objects. make_normalizer starts build at
 * depth 0, and build picks a class by the "type" string, handing the types with more involved
 * fields to a builder of their own. A Sequence leads back into build once per list item, so the
 * recursion follows the nesting of the JSON. Errors travel up as Result values and the first one
 * ends the whole build; standard exceptions thrown on the way become the same kind of Result at
 * the outer call.
 */
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/normalizers/normalizers.h"
#include "platform/tokenizer/normalizers/precompiled.h"

namespace marvolin::tokenizer {
namespace {

using json_fields::get_bool;
using json_fields::get_string;

constexpr int kMaxDepth = 64;  // nested Sequences; deeper is a broken file, not a tokenizer

// Declared ahead of its definition because build and build_sequence call each other.
Result<std::unique_ptr<Normalizer>> build(const nlohmann::json& j, int depth);

Result<std::unique_ptr<Normalizer>> build_bert(const nlohmann::json& j) {
  const char* stage = "BertNormalizer";
  auto clean = get_bool(j, stage, "clean_text", true);
  if (!clean) return marvolin::error(clean.error());
  auto chinese = get_bool(j, stage, "handle_chinese_chars", true);
  if (!chinese) return marvolin::error(chinese.error());
  auto lower = get_bool(j, stage, "lowercase", true);
  if (!lower) return marvolin::error(lower.error());
  // The optional keeps an unset value apart from an explicit false: with lowercase true, unset
  // gives true, while false leaves accents alone.
  auto strip = json_fields::get_optional_bool(j, stage, "strip_accents");
  if (!strip) return marvolin::error(strip.error());
  // Unset strip_accents follows lowercase, as in the original BERT.
  const bool strip_accents = strip->value_or(*lower);
  // Four bools in a row compile in any order. The constructor takes strip_accents before
  // lowercase, the reverse of the order they are read in above.
  return std::unique_ptr<Normalizer>(std::make_unique<BertNormalizer>(*clean, *chinese, strip_accents, *lower));
}

Result<std::unique_ptr<Normalizer>> build_replace(const nlohmann::json& j) {
  auto pattern = json_fields::get_pattern(j, "Replace");
  if (!pattern) return marvolin::error(pattern.error());
  auto content = get_string(j, "Replace", "content");
  if (!content) return marvolin::error(content.error());
  // A literal pattern leaves the regex unset, and a regex pattern leaves the literal empty, so
  // exactly one of the two reaches ReplaceNormalizer.
  if (!pattern->is_regex)
    return std::unique_ptr<Normalizer>(std::make_unique<ReplaceNormalizer>(pattern->text, std::nullopt, *content));
  auto regex = Regex::compile(pattern->text);
  if (!regex) return marvolin::error("Replace: " + regex.error());
  return std::unique_ptr<Normalizer>(
      std::make_unique<ReplaceNormalizer>(std::string(), std::optional<Regex>(std::move(*regex)), *content));
}

Result<std::unique_ptr<Normalizer>> build_sequence(const nlohmann::json& j, int depth) {
  auto it = j.find("normalizers");
  if (it == j.end() || !it->is_array()) return marvolin::error("Sequence: field `normalizers` must be a list");
  std::vector<std::unique_ptr<Normalizer>> stages;
  // List order becomes stage order, and an empty list gives a sequence with no stages. On a bad
  // item the vector frees the stages already built.
  for (const auto& item : *it) {
    auto stage = build(item, depth + 1);
    if (!stage) return stage;
    stages.push_back(std::move(*stage));
  }
  return std::unique_ptr<Normalizer>(std::make_unique<SequenceNormalizer>(std::move(stages)));
}

Result<std::unique_ptr<Normalizer>> build(const nlohmann::json& j, int depth) {
  // The outermost object has depth 0, so depth 64 still passes and 65 fails. This bounds how far
  // the recursion can grow the call stack.
  if (depth > kMaxDepth) return marvolin::error("normalizers nested too deeply");
  // The order of these checks matters: operator[] on a const json needs an object that already
  // holds the key.
  if (!j.is_object()) return marvolin::error("a normalizer must be an object");
  if (!j.contains("type")) return marvolin::error("normalizer without a \"type\"");
  if (!j["type"].is_string()) return marvolin::error("normalizer \"type\" must be a string");
  const std::string type = j["type"].get<std::string>();
  // Converts to the base pointer first, so branches that build different classes all return one
  // Result type.
  auto ok = [](auto p) { return Result<std::unique_ptr<Normalizer>>(std::unique_ptr<Normalizer>(std::move(p))); };

  if (type == "BertNormalizer") return build_bert(j);
  if (type == "NFC") return ok(std::make_unique<NfcNormalizer>());
  if (type == "NFD") return ok(std::make_unique<NfdNormalizer>());
  if (type == "NFKC") return ok(std::make_unique<NfkcNormalizer>());
  if (type == "NFKD") return ok(std::make_unique<NfkdNormalizer>());
  if (type == "Lowercase") return ok(std::make_unique<LowercaseNormalizer>());
  if (type == "StripAccents") return ok(std::make_unique<StripAccentsNormalizer>());
  if (type == "Nmt") return ok(std::make_unique<NmtNormalizer>());
  if (type == "ByteLevel") return ok(std::make_unique<ByteLevelNormalizer>());
  if (type == "Strip") {
    // No default is passed for either side, unlike the flags of BertNormalizer.
    auto left = get_bool(j, "Strip", "strip_left");
    if (!left) return marvolin::error(left.error());
    auto right = get_bool(j, "Strip", "strip_right");
    if (!right) return marvolin::error(right.error());
    return ok(std::make_unique<StripNormalizer>(*left, *right));
  }
  if (type == "Replace") return build_replace(j);
  if (type == "Prepend") {
    auto prefix = get_string(j, "Prepend", "prepend");
    if (!prefix) return marvolin::error(prefix.error());
    return ok(std::make_unique<PrependNormalizer>(*prefix));
  }
  if (type == "Precompiled") {
    auto it = j.find("precompiled_charsmap");
    if (it == j.end() || !it->is_string())
      return marvolin::error("Precompiled: field `precompiled_charsmap` must be a base64 string");
    // get_ref reads the string in place, sparing a copy of the encoded map; it throws on another
    // type, hence the is_string check before it.
    auto map = PrecompiledCharsmap::from_base64(it->get_ref<const std::string&>());
    if (!map) return marvolin::error("Precompiled: " + map.error());
    return ok(std::make_unique<PrecompiledNormalizer>(std::move(*map)));
  }
  if (type == "Sequence") return build_sequence(j, depth);
  return marvolin::error("unknown normalizer type '" + type + "'");
}

}  // namespace

Result<std::unique_ptr<Normalizer>> make_normalizer(const nlohmann::json& j) {
  // The JSON library and allocation report failure by throwing, while callers of this function
  // expect a Result.
  try {
    return build(j, 0);
  } catch (const std::exception& e) {
    return marvolin::error(std::string("reading normalizer: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
