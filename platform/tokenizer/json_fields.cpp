/*
 * Reads single values out of parsed JSON and checks each type before extracting it, since the JSON
 * library throws on a mismatch. The optional readers do the lookup and the type check; the plain
 * ones call them and then choose between the value, the fallback and a missing-field error. Absent
 * and null fields take the same path throughout. The functions keep no state between calls, and
 * the caller's label is used only to build error text.
 */
#include "platform/tokenizer/json_fields.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "platform/common/utf8.h"

namespace marvolin::tokenizer::json_fields {
namespace {

// The field's value, or null when it is absent.
const nlohmann::json& field_of(const nlohmann::json& obj, const char* field) {
  // Static, so the returned reference stays valid after the call. A default-constructed value is
  // null, which is why callers need only one test for absent and null.
  static const nlohmann::json absent;
  auto it = obj.find(field);
  return it == obj.end() ? absent : *it;
}

std::string missing(std::string_view what, const char* field) {
  return std::string(what) + ": missing \"" + field + "\"";
}

std::string must_be(std::string_view what, const char* field, const char* kind) {
  return std::string(what) + ": \"" + field + "\" must be " + kind;
}

}  // namespace

Result<std::uint32_t> id(const nlohmann::json& v, const std::string& what) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return static_cast<std::uint32_t>(n);
  }
  return marvolin::error(what + ": id " + v.dump() + " out of range");
}

Result<std::size_t> size(const nlohmann::json& v, const std::string& what) {
  if (v.is_number_unsigned()) return static_cast<std::size_t>(v.get<std::uint64_t>());
  // The sign is tested before the cast, so -1 becomes an error and not a huge size.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::size_t>(v.get<std::int64_t>());
  return marvolin::error(what + ": expected a non-negative integer, got " + v.dump());
}

Result<bool> get_bool(const nlohmann::json& obj, std::string_view what, const char* field,
                      std::optional<bool> fallback) {
  auto v = get_optional_bool(obj, what, field);
  if (!v) return marvolin::error(v.error());
  // The outer test asks whether the field was present, so a stored false is returned and not
  // replaced by the fallback.
  if (*v) return **v;
  if (fallback) return *fallback;
  return marvolin::error(missing(what, field));
}

Result<std::optional<bool>> get_optional_bool(const nlohmann::json& obj, std::string_view what, const char* field) {
  const auto& v = field_of(obj, field);
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return marvolin::error(must_be(what, field, "true or false"));
  return std::optional<bool>(v.get<bool>());
}

Result<std::string> get_string(const nlohmann::json& obj, std::string_view what, const char* field,
                               std::optional<std::string> fallback) {
  auto v = get_optional_string(obj, what, field);
  if (!v) return marvolin::error(v.error());
  if (*v) return std::move(**v);
  if (fallback) return std::move(*fallback);
  return marvolin::error(missing(what, field));
}

Result<std::optional<std::string>> get_optional_string(const nlohmann::json& obj, std::string_view what,
                                                       const char* field) {
  const auto& v = field_of(obj, field);
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return marvolin::error(must_be(what, field, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<std::size_t>> get_optional_size(const nlohmann::json& obj, std::string_view what,
                                                     const char* field) {
  const auto& v = field_of(obj, field);
  if (v.is_null()) return std::optional<std::size_t>();
  // The field name is joined to the label here because size takes only one piece of text for its
  // message.
  auto n = size(v, std::string(what) + " " + field);
  if (!n) return marvolin::error(n.error());
  return std::optional<std::size_t>(*n);
}

Result<std::optional<std::uint32_t>> get_optional_id(const nlohmann::json& obj, std::string_view what,
                                                     const char* field) {
  const auto& v = field_of(obj, field);
  if (v.is_null()) return std::optional<std::uint32_t>();
  auto n = id(v, std::string(what) + " " + field);
  if (!n) return marvolin::error(n.error());
  return std::optional<std::uint32_t>(*n);
}

Result<std::string> get_char(const nlohmann::json& obj, std::string_view what, const char* field,
                             std::optional<std::string> fallback) {
  auto s = get_string(obj, what, field, std::move(fallback));
  if (!s) return s;
  // The first character must span the whole string: a two-byte letter passes, while "ab" or a
  // letter followed by a combining accent fails. A fallback goes through the same check.
  if (s->empty() || utf8::decode(*s).length != s->size())
    return marvolin::error(must_be(what, field, "a single character"));
  return s;
}

Result<Pattern> get_pattern(const nlohmann::json& obj, std::string_view what) {
  const auto& v = field_of(obj, "pattern");
  // The size test comes before begin() is read, so an empty object is never dereferenced, and an
  // object with a second key is refused. A missing pattern arrives as null and gets the same
  // error.
  const bool well_formed = v.is_object() && v.size() == 1 && v.begin()->is_string() &&
                           (v.begin().key() == "String" || v.begin().key() == "Regex");
  if (!well_formed) return marvolin::error(must_be(what, "pattern", "{\"String\": ...} or {\"Regex\": ...}"));
  auto inner = v.begin();
  return Pattern{inner.key() == "Regex", inner->get<std::string>()};
}

}  // namespace marvolin::tokenizer::json_fields
