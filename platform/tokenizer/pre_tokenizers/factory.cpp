/*
 * Builds a PreTokenizer, possibly a nested one, from its JSON description. make_pre_tokenizer
 * enters build, which validates the object and dispatches on "type"; simple types are constructed
 * on the spot and the others go through a build_ function. build_sequence calls build again with a
 * greater depth for each of its items. Fields are checked one after another, so a description with
 * several mistakes reports just the first, and a pre-tokenizer is constructed only after its
 * fields have passed.
 */
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/pre_tokenizers/pre_tokenizers.h"
#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer {
namespace {

using json_fields::get_bool;

// Compared with > in build, so a stage inside 64 nested Sequences is accepted and one inside 65 is
// not.
constexpr int kMaxDepth = 64;

using Built = Result<std::unique_ptr<PreTokenizer>>;

// Turns a pointer to a concrete class into the base pointer that Built holds, passing ownership
// along.
template <class T>
Built ok(std::unique_ptr<T> p) {
  return Built(std::unique_ptr<PreTokenizer>(std::move(p)));
}

// Needed before build_sequence, which recurses into it.
Built build(const nlohmann::json& j, int depth);

Built build_byte_level(const nlohmann::json& j) {
  auto prefix = get_bool(j, "ByteLevel", "add_prefix_space", true);
  if (!prefix) return marvolin::error(prefix.error());
  auto use_regex = get_bool(j, "ByteLevel", "use_regex", true);
  if (!use_regex) return marvolin::error(use_regex.error());
  return ok(std::make_unique<ByteLevelPreTokenizer>(*prefix, *use_regex));
}

Built build_metaspace(const nlohmann::json& j) {
  const char* stage = "Metaspace";
  auto replacement = json_fields::get_char(j, stage, "replacement");
  if (!replacement) return marvolin::error(replacement.error());
  auto split = get_bool(j, stage, "split", true);
  if (!split) return marvolin::error(split.error());
  // Kept optional because unset and false differ below: false can contradict the scheme, unset
  // cannot.
  auto add_prefix_space = json_fields::get_optional_bool(j, stage, "add_prefix_space");
  if (!add_prefix_space) return marvolin::error(add_prefix_space.error());
  auto scheme_name = json_fields::get_string(j, stage, "prepend_scheme", "");
  if (!scheme_name) return marvolin::error(scheme_name.error());

  // Every branch that goes on sets the scheme explicitly. An unknown name is an error instead of
  // quietly keeping this starting value.
  PrependScheme scheme = PrependScheme::Always;
  if (*scheme_name == "always") {
    scheme = PrependScheme::Always;
  } else if (*scheme_name == "first") {
    scheme = PrependScheme::First;
  } else if (*scheme_name == "never") {
    scheme = PrependScheme::Never;
  } else if (scheme_name->empty()) {
    // The older form says only whether to prefix.
    scheme = add_prefix_space->value_or(true) ? PrependScheme::Always : PrependScheme::Never;
  } else {
    return marvolin::error("Metaspace: unknown prepend_scheme '" + *scheme_name + "'");
  }
  // An explicit false contradicts "always" and "first", so it is refused. With an empty name,
  // false has already become Never and passes. True beside "never" also passes, and the scheme
  // wins.
  if (*add_prefix_space == std::optional<bool>(false) && scheme != PrependScheme::Never)
    return marvolin::error("Metaspace: add_prefix_space does not match declared prepend_scheme");
  return ok(std::make_unique<MetaspacePreTokenizer>(*replacement, scheme, *split));
}

Built build_split(const nlohmann::json& j) {
  auto pattern = json_fields::get_pattern(j, "Split");
  if (!pattern) return marvolin::error(pattern.error());
  auto behavior_name = json_fields::get_string(j, "Split", "behavior");
  if (!behavior_name) return marvolin::error(behavior_name.error());
  // The name is parsed before the pattern is compiled, so a bad behavior is reported ahead of a
  // bad regex.
  auto behavior = parse_split_behavior(*behavior_name);
  if (!behavior) return marvolin::error("Split: " + behavior.error());
  auto invert = get_bool(j, "Split", "invert", false);
  if (!invert) return marvolin::error(invert.error());
  // Literal text goes in as it is and is never compiled, so characters special to a regex stay
  // ordinary. In the regex case below the literal is left empty.
  if (!pattern->is_regex)
    return ok(std::make_unique<SplitPreTokenizer>(pattern->text, std::nullopt, *behavior, *invert));
  auto regex = Regex::compile(pattern->text);
  if (!regex) return marvolin::error("Split: " + regex.error());
  // The compiled regex is moved into the stage, which then owns it.
  return ok(std::make_unique<SplitPreTokenizer>(std::string(), std::optional<Regex>(std::move(*regex)), *behavior,
                                                *invert));
}

Built build_sequence(const nlohmann::json& j, int depth) {
  auto it = j.find("pretokenizers");
  if (it == j.end() || !it->is_array()) return marvolin::error("Sequence: field `pretokenizers` must be a list");
  std::vector<std::unique_ptr<PreTokenizer>> stages;
  // The stages keep the order of the list, and an empty list is accepted. The first failing item's
  // error is returned unchanged, without its position in the list.
  for (const auto& item : *it) {
    auto stage = build(item, depth + 1);
    if (!stage) return stage;
    stages.push_back(std::move(*stage));
  }
  return ok(std::make_unique<SequencePreTokenizer>(std::move(stages)));
}

Built build(const nlohmann::json& j, int depth) {
  // Checked on entry, before any field is read, so overly deep input stops here instead of
  // exhausting the call stack.
  if (depth > kMaxDepth) return marvolin::error("pre-tokenizers nested too deeply");
  if (!j.is_object()) return marvolin::error("a pre-tokenizer must be an object");
  if (!j.contains("type")) return marvolin::error("pre-tokenizer without a \"type\"");
  if (!j["type"].is_string()) return marvolin::error("pre-tokenizer \"type\" must be a string");
  // Copied out once, since it is compared with each known name and quoted in the final error.
  const std::string type = j["type"].get<std::string>();

  if (type == "BertPreTokenizer") return ok(std::make_unique<BertPreTokenizer>());
  if (type == "Whitespace") return ok(std::make_unique<WhitespacePreTokenizer>());
  if (type == "WhitespaceSplit") return ok(std::make_unique<WhitespaceSplitPreTokenizer>());
  if (type == "ByteLevel") return build_byte_level(j);
  if (type == "Metaspace") return build_metaspace(j);
  if (type == "Split") return build_split(j);
  if (type == "Punctuation") {
    // "Isolated" is passed as the default and then parsed like a name from the JSON, so both take
    // the same path.
    auto name = json_fields::get_string(j, "Punctuation", "behavior", "Isolated");
    if (!name) return marvolin::error(name.error());
    auto behavior = parse_split_behavior(*name);
    if (!behavior) return marvolin::error("Punctuation: " + behavior.error());
    return ok(std::make_unique<PunctuationPreTokenizer>(*behavior));
  }
  if (type == "Digits") {
    auto individual = get_bool(j, "Digits", "individual_digits", false);
    if (!individual) return marvolin::error(individual.error());
    return ok(std::make_unique<DigitsPreTokenizer>(*individual));
  }
  if (type == "CharDelimiterSplit") {
    auto delimiter = json_fields::get_char(j, "CharDelimiterSplit", "delimiter");
    if (!delimiter) return marvolin::error(delimiter.error());
    // get_char has already made sure the string is a single character, so decoding from index 0
    // reads all of it and the advanced index can be ignored.
    std::size_t i = 0;
    return ok(std::make_unique<CharDelimiterSplitPreTokenizer>(unicode::next_code_point(*delimiter, i)));
  }
  if (type == "Sequence") return build_sequence(j, depth);
  return marvolin::error("unknown pre-tokenizer type '" + type + "'");
}

}  // namespace

Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const nlohmann::json& j) {
  // Failures inside build normally come back as a Result; this catches what the JSON library or an
  // allocation throws, so callers have one kind of error to handle.
  try {
    return build(j, 0);
  } catch (const std::exception& e) {
    return marvolin::error(std::string("reading pre-tokenizer: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
