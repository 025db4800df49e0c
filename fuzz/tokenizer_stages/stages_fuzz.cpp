// A stage definition and a text: either a load error, or stages that run on any text without
// crashing and never yield an empty piece. Input: "<stage json>\n<text>"; when the first line
// is not JSON, its first byte picks one of the definitions below.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/stages.h"

namespace {

// Feeds fuzzer bytes to the tokenizer's stage factories and runs whatever stage they build. The
// entry point splits the input at its first line feed, takes the head as a JSON definition or
// falls back to this table, and hands the result with the remaining text to exercise. A definition
// that neither factory accepts ends the run quietly. No state is carried from one input to the
// next.
const char* const kDefinitions[] = {
    R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})",
    R"({"type":"BertPreTokenizer"})",
    R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})",
    R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})",
    R"({"type":"Whitespace"})",
    R"({"type":"Split","pattern":{"Regex":"a*"},"behavior":"MergedWithNext","invert":true})",
    R"({"type":"Split","pattern":{"String":""},"behavior":"Contiguous","invert":false})",
    R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"},
        {"type":"Strip","strip_left":true,"strip_right":true},{"type":"Nmt"}]})",
    R"({"type":"Replace","pattern":{"Regex":"\\s*"},"content":"_"})",
    R"({"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":false},
        {"type":"Punctuation","behavior":"MergedWithPrevious"},{"type":"CharDelimiterSplit","delimiter":"x"}]})",
};

void exercise(const nlohmann::json& definition, const std::string& text) {
  // The definition goes to both factories, as nothing here says which kind of stage it describes;
  // a failed load just skips that branch.
  if (auto n = marvolin::tokenizer::make_normalizer(definition)) {
    // The volatile store keeps the result in use, so the call cannot be optimised away.
    volatile std::size_t sink = (*n)->normalize(text).size();
    (void)sink;
  }
  if (auto p = marvolin::tokenizer::make_pre_tokenizer(definition)) {
    std::vector<marvolin::tokenizer::Split> splits{{text, true}};
    (*p)->pre_tokenize(splits);
    // The trap ends the process in release builds too, where an assert would vanish.
    for (const auto& s : splits)
      if (s.text.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  // Without a line feed, nl is npos and the whole input becomes the head, with an empty text.
  const std::string_view head = input.substr(0, nl);
  const std::string text(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));
  // The false argument makes bad JSON come back as a discarded value instead of an exception.
  nlohmann::json definition = nlohmann::json::parse(head, nullptr, false);
  if (definition.is_discarded()) {
    // The byte 'A' is 65, and 65 % 10 picks index 5, the Split on "a*". An empty head has no first
    // byte and takes index 0.
    const std::size_t pick = head.empty() ? 0 : static_cast<unsigned char>(head[0]) % std::size(kDefinitions);
    definition = nlohmann::json::parse(kDefinitions[pick]);
  }
  exercise(definition, text);
  return 0;
}
