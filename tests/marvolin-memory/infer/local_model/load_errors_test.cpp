// Load failures of both backends, each from a small broken snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "marvolin-memory/src/infer/local_model/cross_encoder.h"
#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "tests/marvolin-memory/infer/local_model/snapshot_util.h"
#include "tests/support/fixtures.h"

namespace marvolin::memory {
namespace {

using namespace marvolin::testing;
namespace fs = std::filesystem;

// The values are bits, so Both is the combination of the other two and a case is matched to a
// backend with &.
enum Backend { Embedder = 1, Reranker = 2, Both = 3 };

struct LoadCase {
  const char* name;
  int backends;
  // Runs on the case's own copy of the snapshot, after copying and before loading, and may change
  // any file in it.
  std::function<void(const fs::path& dir)> breakage;
  // Expected error with "{P}" for the backend's prefix ("local embedder 'm': " or
  // "local reranker 'm': ") and "{D}" for the snapshot directory; ending in "..." it is a prefix.
  // Empty: the load succeeds.
  std::string error;
};

// Replaces the markers until none is left, searching from the start each time. The inserted texts
// must therefore not contain the marker they replace, or the loop would not end. Text without
// markers comes back unchanged.
std::string expand(std::string text, const std::string& prefix, const fs::path& dir) {
  for (std::size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, prefix);
  for (std::size_t at; (at = text.find("{D}")) != std::string::npos;) text.replace(at, 3, dir.string());
  return text;
}

// Writes the raw text, which allows content that a JSON library would not produce, such as a
// missing brace, a repeated key or invalid UTF-8.
void set_config(const fs::path& dir, const std::string& text) { write_text(dir / "config.json", text); }

TEST(LocalModelLoad, FailuresReportTheFailingStep) {
  FIXTURE_OR_SKIP(models, "models");
  // Used in place of "{P}" for some config errors that apply to both backends. expand leaves it
  // alone, so the reranker is expected to report these with the embedder's prefix too. In the
  // malformed case the text is 21 characters long, so the parser reports column 22, just past its
  // end.
  const std::string E = "local embedder 'm': ";
  const LoadCase cases[] = {
      {"missing config.json", Both, [](const fs::path& d) { fs::remove(d / "config.json"); },
       "{P}missing config.json at {D}/config.json"},
      {"missing tokenizer.json", Both, [](const fs::path& d) { fs::remove(d / "tokenizer.json"); },
       "{P}missing tokenizer.json at {D}/tokenizer.json"},
      {"missing weights", Both, [](const fs::path& d) { fs::remove(d / "model.safetensors"); },
       "{P}missing model.safetensors at {D}/model.safetensors"},
      {"dangling link counts as missing", Both,
       [](const fs::path& d) {
         // The old file has to go first, because a link cannot be created over an existing name.
         // The link itself then exists but its target does not, and the loader must judge by the
         // target.
         fs::remove(d / "tokenizer.json");
         fs::create_symlink(d / "nowhere.json", d / "tokenizer.json");
       },
       "{P}missing tokenizer.json at {D}/tokenizer.json"},
      {"config.json is a directory", Both,
       [](const fs::path& d) {
         // The path still exists, so the check for a missing file passes and the failure moves on
         // to the reading step. The number 21 is the Linux code for a directory where a file was
         // expected.
         fs::remove(d / "config.json");
         fs::create_directory(d / "config.json");
       },
       "{P}reading config.json: Is a directory (os error 21)"},
      {"config.json not UTF-8", Both,
       [](const fs::path& d) {
         auto text = read_text(d / "config.json");
         // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows, so the text is
         // invalid. It is inserted right after the opening brace to keep the rest of the file as
         // it was.
         text.insert(text.find('{') + 1, "\"note\": \"caf\xe9\",");
         set_config(d, text);
       },
       "{P}reading config.json: stream did not contain valid UTF-8"},
      {"malformed JSON", Both, [](const fs::path& d) { set_config(d, "{\"model_type\": \"bert\""); },
       E + "parsing config.json: parse error at line 1, column 22: ..."},
      {"unsupported model_type", Both,
       [](const fs::path& d) { edit_json(d / "config.json", [](nlohmann::json& j) { j["model_type"] = "gpt2"; }); },
       E + "unsupported model_type 'gpt2' (supported: bert, xlm-roberta, roberta, camembert)"},
      {"no model_type and no BERT architecture", Both,
       [](const fs::path& d) {
         // Both ways of recognising the model have to fail: without model_type the loader turns to
         // the architectures list, which names no BERT-family model here.
         edit_json(d / "config.json", [](nlohmann::json& j) {
           j.erase("model_type");
           j["architectures"] = {"GPT2LMHeadModel"};
         });
       },
       E + "config.json has no recognised BERT-family model_type / architecture"},
      {"architectures fallback loads", Both,
       [](const fs::path& d) {
         // A null model_type counts as absent, so the list decides. Its first entry is not a
         // string and has to be passed over for the second to be found.
         edit_json(d / "config.json", [](nlohmann::json& j) {
           j["model_type"] = nullptr;
           j["architectures"] = {42, "BertForSequenceClassification"};
         });
       },
       ""},
      {"duplicated key", Both,
       [](const fs::path& d) {
         // Inserted as text because a parsed JSON object keeps one value per key, so a duplicate
         // could not be made through edit_json.
         auto text = read_text(d / "config.json");
         text.insert(text.find('{') + 1, "\"vocab_size\": 30522,");
         set_config(d, text);
       },
       "{P}parsing config.json: duplicate field `vocab_size`"},
      {"missing required key", Both,
       [](const fs::path& d) { edit_json(d / "config.json", [](nlohmann::json& j) { j.erase("layer_norm_eps"); }); },
       "{P}parsing config.json: missing field `layer_norm_eps` at ..."},
      {"truncated weights", Both,
       [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") / 2); },
       "{P}loading model.safetensors: ..."},
      {"hidden size disagrees with the weights", Both,
       [](const fs::path& d) { edit_json(d / "config.json", [](nlohmann::json& j) { j["hidden_size"] = 64; }); },
       "{P}constructing BERT model: ..."},
      {"missing encoder weight", Embedder,
       [](const fs::path& d) { edit_weights(d, [](TensorMap& t) { t.erase("encoder.layer.1.output.dense.bias"); }); },
       "{P}constructing BERT model: ..."},
      {"missing encoder weight", Reranker,
       [](const fs::path& d) {
         // The same breakage as in the embedder case above, separate because the reranker stores
         // its encoder tensors under "bert.".
         edit_weights(d, [](TensorMap& t) { t.erase("bert.encoder.layer.1.output.dense.bias"); });
       },
       "{P}constructing BERT model: ..."},
      {"classifier with two outputs", Reranker,
       [](const fs::path& d) {
         // Doubles the weights to two rows of 32 and gives the bias two values. The tensors stay
         // consistent with each other, so the number of outputs is the one thing left to reject.
         edit_weights(d, [](TensorMap& t) {
           auto w = t.at("classifier.weight").floats();
           w.insert(w.end(), w.begin(), w.end());
           t.at("classifier.weight").set_floats(w, {2, 32});
           t.at("classifier.bias").set_floats({0.0f, 0.0f}, {2});
         });
       },
       "{P}classifier head: ..."},
      {"missing classifier", Reranker, [](const fs::path& d) { edit_weights(d, [](TensorMap& t) { t.erase("classifier.bias"); }); },
       "{P}classifier head: ..."},
      {"no head in either layout", Reranker,
       [](const fs::path& d) {
         // With both tensors gone neither head layout can be recognised, so the message has to
         // name the tensors of both.
         edit_weights(d, [](TensorMap& t) {
           t.erase("classifier.weight");
           t.erase("classifier.bias");
         });
       },
       "{P}classifier head: missing tensor 'classifier.weight' (nor a RoBERTa classification head: "
       "'classifier.dense.weight' with 'classifier.out_proj.weight')"},
      {"RoBERTa head without its output layer", Reranker,
       [](const fs::path& d) {
         // The pooler tensors serve as a dense layer. Its presence selects the RoBERTa head, so
         // the error names the missing output layer and not "classifier.weight".
         edit_weights(d, [](TensorMap& t) {
           t["classifier.dense.weight"] = t.at("bert.pooler.dense.weight");
           t["classifier.dense.bias"] = t.at("bert.pooler.dense.bias");
           t.erase("classifier.weight");
           t.erase("classifier.bias");
         });
       },
       "{P}classifier head: missing tensor 'classifier.out_proj.weight'"},
      {"prefixed layout with the pooler stored bare", Reranker,
       [](const fs::path& d) { edit_weights(d, [](TensorMap& t) { rename_prefix(t, "bert.pooler.", "pooler."); }); },
       "{P}pooler head: ..."},
      {"bad tokenizer.json", Both, [](const fs::path& d) { write_text(d / "tokenizer.json", "{\"model\": 3}"); },
       "{P}loading tokenizer.json: ..."},
  };

  TempDir tmp;
  // Numbers the directories across cases and backends. The case name would not do, as two cases
  // share one and most cases run twice.
  int n = 0;
  for (const auto& c : cases) {
    for (int backend : {Embedder, Reranker}) {
      if (!(c.backends & backend)) continue;
      const bool embedder = backend == Embedder;
      SCOPED_TRACE(std::string(c.name) + (embedder ? " (embedder)" : " (reranker)"));
      auto dir = copy_snapshot(models / (embedder ? "tiny-embedder" : "tiny-reranker"), tmp.path(),
                               "case" + std::to_string(n++));
      c.breakage(dir);
      std::string err;
      bool ok;
      // The two loaders return different types, so each branch reduces its result to a flag and an
      // error text, and the checks below are shared.
      if (embedder) {
        auto r = LocalEmbedder::load(dir, "m");
        ok = r.has_value();
        if (!ok) err = r.error();
      } else {
        auto r = LocalCrossEncoder::load(dir, "m");
        ok = r.has_value();
        if (!ok) err = r.error();
      }
      if (c.error.empty()) {
        EXPECT_TRUE(ok) << err;
        continue;
      }
      // A load that succeeds unexpectedly ends the whole test here, whereas a wrong message is
      // recorded and the remaining cases still run.
      ASSERT_FALSE(ok);
      const std::string want = expand(c.error, embedder ? "local embedder 'm': " : "local reranker 'm': ", dir);
      // The three dots are cut off and the rest must match from the start. The error must also be
      // longer than that part, so a message that stops after "loading tokenizer.json: " fails.
      if (want.ends_with("...")) {
        const std::string head = want.substr(0, want.size() - 3);
        EXPECT_TRUE(err.starts_with(head)) << err;
        EXPECT_GT(err.size(), head.size()) << "the underlying error text is missing";
      } else {
        EXPECT_EQ(err, want);
      }
    }
  }
}

// The device notice comes from the device choice, which precedes reading the weights.
TEST(LocalModelLoad, DeviceNoticeBeforeTheWeightsAreRead) {
  FIXTURE_OR_SKIP(models, "models");
  TempDir tmp;
  auto dir = copy_snapshot(models / "tiny-reranker", tmp.path(), "notice");
  // Cut to 100 bytes, the weights cannot be loaded. If the notice is printed all the same, the
  // device was chosen before this failure.
  fs::resize_file(dir / "model.safetensors", 100);
  ::setenv("MARVOLIN_EMBEDDER_CPU", "", 1);
  ::testing::internal::CaptureStderr();
  auto r = LocalCrossEncoder::load(dir, "org/rr");
  // The capture ends and the variable is removed before the first assertion, since a failing
  // ASSERT returns at once and would leave both in place for later tests.
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("MARVOLIN_EMBEDDER_CPU");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("local reranker 'org/rr': loading model.safetensors: ")) << r.error();
  // The notice uses the embedder's wording for a reranker as well, with the model id telling them
  // apart. The three escaped bytes are a dash in UTF-8.
  EXPECT_EQ(err, "local embedder 'org/rr': MARVOLIN_EMBEDDER_CPU set \xE2\x80\x94 using CPU\n");

  ::testing::internal::CaptureStderr();
  // With the variable removed the load must stay silent. The load result is checked after the
  // capture has ended, so the captured text holds nothing but the loader's output.
  auto e = LocalEmbedder::load(models / "tiny-embedder", "org/e");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(e.has_value());
}

}  // namespace
}  // namespace marvolin::memory
