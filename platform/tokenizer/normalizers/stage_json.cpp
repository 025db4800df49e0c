/*
 * Reads two kinds of stage field that need more than a type check: a string that must hold one
 * code point, and a pattern object that is either literal or regex. Both return a Result whose
 * error text names the stage and the field.
 */
#include "platform/tokenizer/normalizers/stage_json.h"

#include "platform/tokenizer/unicode/unicode.h"

namespace marvolin::tokenizer::stage_json {

// A fallback goes through the same check as a value from the JSON.
Result<std::string> get_char(const nlohmann::json& j, const char* stage, const char* field,
                             std::optional<std::string> fallback) {
  auto s = get_string(j, stage, field, std::move(fallback));
  if (!s) return s;
  std::size_t i = 0;
  if (!s->empty()) {
    const char32_t c = unicode::next_code_point(*s, i);
    // A real U+FFFD takes three bytes in UTF-8, so this value after one byte means a bad byte.
    // Resetting i makes the size comparison below fail.
    if (c == 0xFFFD && i == 1) i = 0;  // malformed
  }
  if (s->empty() || i != s->size())
    return marvolin::error(std::string(stage) + ": field `" + field + "` must be a single character");
  return s;
}

Result<Pattern> get_pattern(const nlohmann::json& j, const char* stage) {
  auto it = j.find("pattern");
  // Requiring exactly one entry makes begin() valid and the choice of key unambiguous.
  if (it == j.end() || !it->is_object() || it->size() != 1)
    return marvolin::error(std::string(stage) + ": field `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
  auto inner = it->begin();
  if (!inner->is_string() || (inner.key() != "String" && inner.key() != "Regex"))
    return marvolin::error(std::string(stage) + ": field `pattern` must be {\"String\": ...} or {\"Regex\": ...}");
  return Pattern{inner.key() == "Regex", inner->get<std::string>()};
}

}  // namespace marvolin::tokenizer::stage_json
