/*
 * Tests how a model's config.json is checked and read, and how the device is chosen.
 * validate_architecture() decides whether the model family is supported and prefixes its errors
 * with the model's name; BertConfig::parse() then turns the same text into typed fields, with
 * errors that name the offending key. Most tests run tables of JSON texts, and the parser's are
 * built by base_config(), which starts from a complete config and drops or adds fields. The last
 * test changes an environment variable and captures stderr around each call.
 */
#include "marvolin-memory/src/infer/local_model/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fixtures.h"

namespace marvolin::memory {
namespace {

// Holds the model name "org/m" that the tests pass in, so the two must change together.
const char* const kPrefix = "local embedder 'org/m': ";

// A row of the architecture table. An error of "none" stands for the message about no recognised
// type; other texts are only the start of the message, up to the refused name, and the test
// appends the closing quote and the list of supported types.
struct ArchCase {
  const char* name;
  const char* config;
  const char* error;  // nullptr: accepted
};

TEST(ValidateArchitecture, AcceptsAndRefusesAsTabled) {
  const std::string none = "config.json has no recognised BERT-family model_type / architecture";
  const std::string unsupported_tail = "' (supported: bert, xlm-roberta, roberta, camembert)";
  // A string model_type decides alone and must match exactly, so "distilbert" is refused even
  // beside a matching architecture. When it is absent, null or not a string, architectures is
  // searched instead, and there one string element containing "bert" in any letter case is enough:
  // "DistilBertModel" passes by that route.
  const ArchCase cases[] = {
      {"each supported type", R"({"model_type":"bert"})", nullptr},
      {"xlm-roberta", R"({"model_type":"xlm-roberta"})", nullptr},
      {"roberta", R"({"model_type":"roberta"})", nullptr},
      {"camembert", R"({"model_type":"camembert"})", nullptr},
      {"match is exact", R"({"model_type":"BERT"})", "unsupported model_type 'BERT"},
      {"architectures not consulted when model_type is a string",
       R"({"model_type":"distilbert","architectures":["DistilBertModel"]})", "unsupported model_type 'distilbert"},
      {"architectures fallback without model_type", R"({"architectures":["XLMRobertaModel"]})", nullptr},
      {"null model_type falls back", R"({"model_type":null,"architectures":["BertForSequenceClassification"]})",
       nullptr},
      {"non-string model_type falls back", R"({"model_type":7,"architectures":["DistilBertModel"]})", nullptr},
      {"non-string elements skipped", R"({"architectures":[42,"BertModel"]})", nullptr},
      {"any letter case in architectures", R"({"architectures":["xYZbErTthing"]})", nullptr},
      {"empty architectures", R"({"architectures":[]})", "none"},
      {"architectures not an array", R"({"architectures":"BertModel"})", "none"},
      {"no matching architecture", R"({"architectures":["GPT2Model", 3]})", "none"},
      {"neither key", R"({"hidden_size":32})", "none"},
      {"config is an array", R"([{"model_type":"bert"}])", "none"},
      {"config is a string", R"("bert")", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate_architecture(c.config, "org/m");
    if (!c.error) {
      EXPECT_TRUE(st.has_value()) << st.error();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    // For "BERT" this builds: local embedder 'org/m': unsupported model_type 'BERT' (supported:
    // bert, xlm-roberta, roberta, camembert).
    std::string want = std::string(c.error) == "none" ? kPrefix + none
                                                     : kPrefix + std::string(c.error) + unsupported_tail;
    EXPECT_EQ(st.error(), want);
  }
}

TEST(ValidateArchitecture, MalformedJsonIsAParseError) {
  // Empty text, an unclosed object, a trailing comma, text after the object and a byte that is not
  // valid UTF-8.
  for (const char* text : {"", "{", "{\"model_type\": \"bert\",}", "{} trailing", "{\"a\": \"\xff\"}"}) {
    auto st = validate_architecture(text, "org/m");
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_TRUE(st.error().starts_with(std::string(kPrefix) + "parsing config.json: ")) << st.error();
    // "parsing config.json: " is 21 characters long, so a longer error shows that the parser's own
    // message follows it.
    EXPECT_GT(st.error().size(), std::string(kPrefix).size() + 21) << "parser text missing";
  }
}

// A complete config the typed parse accepts; edits below change one thing each.
std::string base_config(const std::string& extra = "", const std::string& drop = "") {
  // The values are raw JSON, which is why the activation name carries its own quotes.
  std::string fields[][2] = {
      {"vocab_size", "30522"},      {"hidden_size", "384"},           {"num_hidden_layers", "12"},
      {"num_attention_heads", "12"}, {"intermediate_size", "1536"},   {"hidden_act", "\"gelu\""},
      {"hidden_dropout_prob", "0.1"}, {"max_position_embeddings", "512"}, {"type_vocab_size", "2"},
      {"initializer_range", "0.02"}, {"layer_norm_eps", "1e-12"},     {"pad_token_id", "0"},
  };
  std::string out = "{\n";
  bool first = true;
  for (auto& f : fields) {
    // To change a field, a test drops it here and supplies it again through extra; adding it alone
    // would make a duplicate key, which the parser refuses.
    if (f[0] == drop) continue;
    // The separator goes before each field but the first one kept, so dropping vocab_size leaves
    // no stray comma.
    out += std::string(first ? "  " : ",\n  ") + "\"" + f[0] + "\": " + f[1];
    first = false;
  }
  // extra follows the last field directly and therefore has to begin with a comma.
  out += extra + "\n}\n";
  return out;
}

TEST(BertConfigParse, ReadsEveryFieldAndDefaults) {
  auto c = BertConfig::parse(base_config());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->vocab_size, 30522u);
  EXPECT_EQ(c->hidden_size, 384u);
  EXPECT_EQ(c->num_hidden_layers, 12u);
  EXPECT_EQ(c->num_attention_heads, 12u);
  EXPECT_EQ(c->intermediate_size, 1536u);
  EXPECT_EQ(c->hidden_act, tensor::Activation::Gelu);
  EXPECT_DOUBLE_EQ(c->hidden_dropout_prob, 0.1);
  EXPECT_EQ(c->max_position_embeddings, 512u);
  EXPECT_EQ(c->type_vocab_size, 2u);
  EXPECT_DOUBLE_EQ(c->initializer_range, 0.02);
  EXPECT_DOUBLE_EQ(c->layer_norm_eps, 1e-12);
  EXPECT_EQ(c->pad_token_id, 0u);
  // From here on the keys are absent from base_config(), so these are the defaults. Without a
  // model_type the model does not use RoBERTa positions.
  EXPECT_EQ(c->position_embedding_type, PositionEmbeddingType::Absolute);
  EXPECT_FALSE(c->use_cache);
  EXPECT_FALSE(c->classifier_dropout.has_value());
  EXPECT_FALSE(c->model_type.has_value());
  EXPECT_FALSE(uses_roberta_positions(*c));

  // Unknown keys are skipped together with their nested values. The repeated "0" inside id2label
  // is accepted too, whereas a repeated key at the top level is an error even when the key is
  // unknown.
  auto full = BertConfig::parse(base_config(
      R"(, "use_cache": true, "classifier_dropout": 0.25, "model_type": "xlm-roberta",
       "position_embedding_type": "absolute", "hidden_act_extra": [1, {"x": 2}], "id2label": {"0": "A", "0": "B"})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_TRUE(full->use_cache);
  EXPECT_EQ(full->classifier_dropout, 0.25);
  EXPECT_EQ(full->model_type, "xlm-roberta");
  EXPECT_TRUE(uses_roberta_positions(*full));

  // For these two optional fields null is accepted, and a null model_type reads as absent; a
  // required field such as type_vocab_size refuses null.
  auto nulls = BertConfig::parse(base_config(R"(, "classifier_dropout": null, "model_type": null)"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->model_type.has_value());

  // Floating-point fields take integers too.
  auto ints = BertConfig::parse(base_config(R"(, "layer_norm_eps": 0)", "layer_norm_eps"));
  ASSERT_TRUE(ints.has_value()) << ints.error();
  EXPECT_EQ(ints->layer_norm_eps, 0.0);
}

TEST(BertConfigParse, ActivationNames) {
  using tensor::Activation;
  // Two pairs of names share an activation: gelu_new with gelu_pytorch_tanh, and silu with swish.
  const std::pair<const char*, Activation> cases[] = {
      {"gelu", Activation::Gelu}, {"gelu_new", Activation::GeluTanh}, {"gelu_pytorch_tanh", Activation::GeluTanh},
      {"relu", Activation::Relu}, {"silu", Activation::Silu},         {"swish", Activation::Silu}};
  for (const auto& [name, act] : cases) {
    auto c = BertConfig::parse(base_config(std::string(R"(, "hidden_act": ")") + name + "\"", "hidden_act"));
    ASSERT_TRUE(c.has_value()) << name << ": " << c.error();
    EXPECT_EQ(c->hidden_act, act);
  }
}

// A text that BertConfig::parse() must refuse, with the error expected for it.
struct BadCase {
  const char* name;
  std::string text;
  std::string error;  // exact text, or a prefix when ending in "..."
};

TEST(BertConfigParse, ErrorsNameTheKey) {
  // Missing fields are reported in the order of the config's fields, at the closing brace: with
  // only hidden_act given, vocab_size is named, and the brace of that text is column 22.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so the parser
  // sees it as floating point. The rows ending in dots leave out the rest of the message, such as
  // how that number is printed.
  const BadCase cases[] = {
      // base_config ends "\n}\n": the closing brace is on line 13 column 1 once a field is dropped.
      {"missing required", base_config("", "hidden_act"), "missing field `hidden_act` at line 13 column 1"},
      {"first missing in field order", R"({"hidden_act": "gelu"})", "missing field `vocab_size` at line 1 column 22"},
      {"missing on one line", R"({"vocab_size": 1})", "missing field `hidden_size` at line 1 column 17"},
      {"duplicate known key", base_config(R"(, "vocab_size": 5)"), "duplicate field `vocab_size`"},
      {"duplicate unknown key", base_config(R"(, "foo": 1, "foo": 2)"), "duplicate field `foo`"},
      {"negative integer", base_config(R"(, "hidden_size": -1)", "hidden_size"),
       "invalid type for field `hidden_size`: integer `-1`, expected a non-negative integer"},
      {"float for integer", base_config(R"(, "hidden_size": 384.0)", "hidden_size"),
       "invalid type for field `hidden_size`: floating point `384.0`, expected a non-negative integer"},
      {"integer too large", base_config(R"(, "pad_token_id": 18446744073709551616)", "pad_token_id"),
       "invalid type for field `pad_token_id`: floating point ..."},
      {"string for integer", base_config(R"(, "num_hidden_layers": "12")", "num_hidden_layers"),
       "invalid type for field `num_hidden_layers`: string \"12\", expected a non-negative integer"},
      {"null for required", base_config(R"(, "type_vocab_size": null)", "type_vocab_size"),
       "invalid type for field `type_vocab_size`: null, expected a non-negative integer"},
      {"string for float", base_config(R"(, "initializer_range": "0.02")", "initializer_range"),
       "invalid type for field `initializer_range`: string \"0.02\", expected a number"},
      {"unknown activation", base_config(R"(, "hidden_act": "tanh")", "hidden_act"),
       "unknown variant `tanh` for field `hidden_act`, expected one of `gelu`, `gelu_new`, "
       "`gelu_pytorch_tanh`, `relu`, `silu`, `swish`"},
      {"activation not a string", base_config(R"(, "hidden_act": 1)", "hidden_act"),
       "invalid type for field `hidden_act`: integer `1`, expected an activation name"},
      {"relative positions", base_config(R"(, "position_embedding_type": "relative_key")"),
       "unknown variant `relative_key` for field `position_embedding_type`, expected `absolute`"},
      {"use_cache null", base_config(R"(, "use_cache": null)"),
       "invalid type for field `use_cache`: null, expected a boolean"},
      {"model_type number", base_config(R"(, "model_type": 3)"),
       "invalid type for field `model_type`: integer `3`, expected a string or null"},
      {"classifier_dropout string", base_config(R"(, "classifier_dropout": "x")"),
       "invalid type for field `classifier_dropout`: string \"x\", expected a number or null"},
      {"not an object", "[1, 2]", "invalid type: sequence, expected a JSON object"},
      {"syntax error", "{\"vocab_size\": }", "parse error at line 1, column 16: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = BertConfig::parse(c.text);
    ASSERT_FALSE(r.has_value());
    if (c.error.ends_with("...")) {
      // Drops the three dots before comparing the prefix.
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(BertConfigParse, AcceptsTheFixtureConfigs) {
  FIXTURE_OR_SKIP(models, "models");
  for (const char* name : {"tiny-embedder", "tiny-reranker"}) {
    std::ifstream in(models / name / "config.json");
    std::stringstream ss;
    // Reads the whole file once, so that both functions judge the same text.
    ss << in.rdbuf();
    EXPECT_TRUE(validate_architecture(ss.str(), name).has_value());
    auto c = BertConfig::parse(ss.str());
    ASSERT_TRUE(c.has_value()) << c.error();
    // Both fixture models are expected to have these values, so replacing either one may mean
    // changing them here.
    EXPECT_EQ(c->hidden_size, 32u);
    EXPECT_TRUE(c->use_cache);
    EXPECT_EQ(c->model_type, "bert");
  }
}

TEST(SelectDevice, NoticeOnlyWhenTheVariableIsPresent) {
  ::unsetenv("MARVOLIN_EMBEDDER_CPU");
  ::testing::internal::CaptureStderr();
  // The device is Cpu with or without the variable; only the notice on stderr tells the two apart.
  EXPECT_EQ(select_device("org/m"), Device::Cpu);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Presence counts, not the value: an empty string and "0" bring the notice just as "1" does.
  for (const char* value : {"", "0", "1"}) {
    ::setenv("MARVOLIN_EMBEDDER_CPU", value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(select_device("org/m"), Device::Cpu);
    // The bytes E2 80 94 are a long dash in UTF-8. The comparison is exact, so the notice must
    // appear once per call and end in a newline.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "local embedder 'org/m': MARVOLIN_EMBEDDER_CPU set \xE2\x80\x94 using CPU\n");
  }
  ::unsetenv("MARVOLIN_EMBEDDER_CPU");
}

}  // namespace
}  // namespace marvolin::memory
