/*
 * Turns config.json text into a typed record and decides whether the model belongs to a supported
 * family. The text is parsed into a JSON tree first, with parser exceptions converted into Result
 * errors, and a small reader then copies fields out of that tree while remembering the first
 * problem it meets. Record parsing and the family check each parse the text on their own, so
 * neither depends on the other having run. Apart from the process environment and standard error,
 * which the device choice touches, no state outlives a call.
 */
#include "marvolin-memory/src/infer/local_model/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace marvolin::memory {
namespace {

using json = nlohmann::json;

// The parser's own text without its "[json.exception.parse_error.101] " tag.
std::string parser_message(const std::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// The JSON library keeps one value when an object repeats a key and reports nothing, so repeats
// have to be caught by the callback while parsing runs. Pass nullptr to skip that check. A repeat
// does not fail the parse: its name goes to the out parameter, which must start empty, and the
// caller decides.
Result<json> parse_json(std::string_view text, std::string* duplicate_top_level_key) {
  std::set<std::string> seen;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 on a key event means a key of the outermost object, so a name repeated inside a
    // nested object is not noticed. The empty() test keeps the first repeat when several keys are
    // doubled.
    if (duplicate_top_level_key && depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get_ref<const std::string&>()).second && duplicate_top_level_key->empty())
        *duplicate_top_level_key = parsed.get<std::string>();
    }
    // Returning true keeps the element; false would drop it from the tree.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception& e) {
    return marvolin::error(parser_message(e));
  }
}

// How a value is named in a type error, after serde's "invalid type" wording.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: {
      // The replace handler substitutes invalid UTF-8 where the default one would throw, which
      // matters because no caller catches exceptions from here. The dump includes the quotes, and
      // those count towards the 80 bytes.
      std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
      if (s.size() > 80) s = s.substr(0, 77) + "...";
      return "string " + s;
    }
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A variant name as serde shows it: between backticks, cut when very long.
std::string variant_name(const json& v) {
  std::string s = v.get<std::string>();
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return "`" + s + "`";
}

// A `vocab_size` of -1 gives "invalid type for field `vocab_size`: integer `-1`, expected a
// non-negative integer".
std::string invalid_type(std::string_view key, const json& v, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`: " + describe(v) + ", expected " + std::string(expected);
}

// 1-based line and byte column of the object's closing brace, where the parse of the object ends.
std::string end_position(std::string_view text) {
  auto brace = text.find_last_of('}');
  if (brace == std::string_view::npos) return "";
  std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + brace, '\n'));
  auto line_start = text.rfind('\n', brace);
  std::size_t column = line_start == std::string_view::npos ? brace + 1 : brace - line_start;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads fields one after another and keeps two separate findings: the first type or variant error,
// and the first required key that is absent. An error stops further lookups, but a missing key
// does not, so a bad value in a later field is still found and can take precedence. The reader
// only refers to the object, which must outlive it.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  // Present and not yet failed.
  const json* find(std::string_view key) {
    // After a failure every lookup yields null, which turns the remaining reads into no-ops and
    // leaves their outputs at the defaults.
    if (!error_.empty()) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  void required(std::string_view key, const json* v) {
    // The error_ test is needed because find() also returns null after a failure; without it, a
    // key that is present could be recorded as missing.
    if (!v && error_.empty() && missing_.empty()) missing_ = std::string(key);
  }

  void unsigned_int(std::string_view key, std::uint64_t& out, bool is_required = true) {
    const json* v = find(key);
    if (is_required) required(key, v);
    if (!v) return;
    // The parser stores non-negative integers as unsigned, and the signed branch accepts a value
    // held as signed as long as it is not negative. A number written as 12.0 is floating point and
    // is refused, as is an integer too large for 64 bits, which the parser turns into a float.
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    } else {
      fail(invalid_type(key, *v, "a non-negative integer"));
    }
  }

  void floating(std::string_view key, double& out) {
    const json* v = find(key);
    required(key, v);
    if (!v) return;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      fail(invalid_type(key, *v, "a number"));
    }
  }

  void optional_floating(std::string_view key, std::optional<double>& out) {
    const json* v = find(key);
    // Absent and null both mean "not set", so the optional stays empty in either case.
    if (!v || v->is_null()) return;
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      fail(invalid_type(key, *v, "a number or null"));
    }
  }

  void optional_string(std::string_view key, std::optional<std::string>& out) {
    const json* v = find(key);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      fail(invalid_type(key, *v, "a string or null"));
    }
  }

  void boolean(std::string_view key, bool& out) {
    const json* v = find(key);
    // An absent key keeps the default, but an explicit null is a type error here, unlike in the
    // optional readers.
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      fail(invalid_type(key, *v, "a boolean"));
    }
  }

  void activation(std::string_view key, tensor::Activation& out) {
    const json* v = find(key);
    required(key, v);
    if (!v) return;
    if (!v->is_string()) {
      fail(invalid_type(key, *v, "an activation name"));
      return;
    }
    const auto& name = v->get_ref<const std::string&>();
    if (auto act = tensor::activation_named(name)) {
      out = *act;
      return;
    }
    // The list of accepted names is built from the same table family the lookup belongs to, giving
    // text such as "`a`, `b`": the first name gets no comma.
    std::string expected;
    for (const auto& named : tensor::kActivationNames)
      expected += (expected.empty() ? "`" : ", `") + std::string(named.name) + "`";
    fail("unknown variant " + variant_name(*v) + " for field `" + std::string(key) + "`, expected one of " +
         expected);
  }

  void position_type(std::string_view key, PositionEmbeddingType& out) {
    const json* v = find(key);
    if (!v) return;
    if (!v->is_string()) {
      fail(invalid_type(key, *v, "`absolute`"));
    } else if (v->get_ref<const std::string&>() == "absolute") {
      out = PositionEmbeddingType::Absolute;
    } else {
      fail("unknown variant " + variant_name(*v) + " for field `" + std::string(key) + "`, expected `absolute`");
    }
  }

  const std::string& error() const { return error_; }
  const std::string& missing() const { return missing_; }

 private:
  void fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }
  const json& object_;
  std::string error_;
  std::string missing_;
};

}  // namespace

// Problems are reported in a fixed order: malformed JSON, a top level that is not an object, a
// repeated key, a bad value, and last a missing field. Among bad values, and among missing keys,
// the order of the reads below decides which one is named, so moving a read can change the
// message.
Result<BertConfig> BertConfig::parse(std::string_view json_text) {
  std::string duplicate;
  auto parsed = parse_json(json_text, &duplicate);
  if (!parsed) return marvolin::error(parsed.error());
  if (!parsed->is_object()) return marvolin::error("invalid type: " + describe(*parsed) + ", expected a JSON object");
  if (!duplicate.empty()) return marvolin::error("duplicate field `" + duplicate + "`");

  BertConfig c;
  FieldReader r(*parsed);
  r.unsigned_int("vocab_size", c.vocab_size);
  r.unsigned_int("hidden_size", c.hidden_size);
  r.unsigned_int("num_hidden_layers", c.num_hidden_layers);
  r.unsigned_int("num_attention_heads", c.num_attention_heads);
  r.unsigned_int("intermediate_size", c.intermediate_size);
  r.activation("hidden_act", c.hidden_act);
  r.floating("hidden_dropout_prob", c.hidden_dropout_prob);
  r.unsigned_int("max_position_embeddings", c.max_position_embeddings);
  r.unsigned_int("type_vocab_size", c.type_vocab_size);
  r.floating("initializer_range", c.initializer_range);
  r.floating("layer_norm_eps", c.layer_norm_eps);
  r.unsigned_int("pad_token_id", c.pad_token_id);
  r.position_type("position_embedding_type", c.position_embedding_type);
  r.boolean("use_cache", c.use_cache);
  r.optional_floating("classifier_dropout", c.classifier_dropout);
  r.optional_string("model_type", c.model_type);
  if (!r.error().empty()) return marvolin::error(r.error());
  if (!r.missing().empty()) return marvolin::error("missing field `" + r.missing() + "`" + end_position(json_text));
  return c;
}

// Only an exact, case-sensitive model_type counts; without one the answer is false and positions
// follow the BERT rule.
bool uses_roberta_positions(const BertConfig& config) {
  if (!config.model_type) return false;
  const auto& t = *config.model_type;
  return t == "roberta" || t == "xlm-roberta" || t == "camembert";
}

Status validate_architecture(std::string_view config_text, std::string_view model_id) {
  const std::string prefix = "local embedder '" + std::string(model_id) + "': ";
  auto parsed = parse_json(config_text, nullptr);
  if (!parsed) return marvolin::error(prefix + "parsing config.json: " + parsed.error());
  const json& cfg = *parsed;

  if (cfg.is_object()) {
    auto mt = cfg.find("model_type");
    // A model_type that is a string settles the matter alone: an unsupported one is refused even
    // if "architectures" would match. The list is consulted only when model_type is absent or not
    // a string.
    if (mt != cfg.end() && mt->is_string()) {
      const auto& type = mt->get_ref<const std::string&>();
      for (auto supported : SUPPORTED_MODEL_TYPES)
        if (type == supported) return {};
      std::string list;
      for (auto supported : SUPPORTED_MODEL_TYPES) list += (list.empty() ? "" : ", ") + std::string(supported);
      return marvolin::error(prefix + "unsupported model_type '" + type + "' (supported: " + list + ")");
    }
    auto arch = cfg.find("architectures");
    if (arch != cfg.end() && arch->is_array()) {
      for (const auto& a : *arch) {
        if (!a.is_string()) continue;
        // Class names are matched by substring after lowering ASCII letters by hand, which keeps
        // the result independent of the locale: "BertModel" becomes "bertmodel" and contains
        // "bert". One matching entry is enough, and entries that are not strings are passed over.
        std::string lower = a.get<std::string>();
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : char(ch); });
        for (auto supported : SUPPORTED_MODEL_TYPES)
          if (lower.find(supported) != std::string::npos) return {};
      }
    }
  }
  return marvolin::error(prefix + "config.json has no recognised BERT-family model_type / architecture");
}

Device select_device(std::string_view model_id) {
  if (std::getenv("MARVOLIN_EMBEDDER_CPU") != nullptr) {
    std::string line =
        "local embedder '" + std::string(model_id) + "': MARVOLIN_EMBEDDER_CPU set \u2014 using CPU\n";
    // The line is written by length and not as a format string, so a percent sign in the model id
    // comes out unchanged.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return Device::Cpu;
}

}  // namespace marvolin::memory
