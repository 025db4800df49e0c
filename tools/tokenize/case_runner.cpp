/*
 * Runs one tokenizer case described in JSON and returns its encodings, or an error text, as JSON.
 * run gets the tokenizer from load, which keeps it in cache_ under the directory name, then puts
 * back the file's settings, applies the case's overrides and encodes. Cases share the cached
 * tokenizer and change it, so that reset has to come first or one case's overrides would leak into
 * the next.
 */
#include "tools/tokenize/case_runner.h"

#include <exception>
#include <vector>

namespace marvolin::tokenize_tool {
namespace {

using tokenizer::Direction;
using tokenizer::PaddingParams;
using tokenizer::TruncationParams;
using tokenizer::TruncationStrategy;

nlohmann::json failure(const std::string& text) { return {{"ok", false}, {"error", text}}; }

// The case names a directory below the root; absolute paths and ".." are refused so that a
// case file cannot make the tool read outside the root.
Result<std::filesystem::path> resolve(const std::filesystem::path& root, const std::string& rel) {
  std::filesystem::path p(rel);
  // An empty name would mean the root itself. The root name and root directory are tested apart
  // from is_absolute because on Windows "C:x" and "\x" are not absolute, yet joining either would
  // discard all or part of the root.
  if (rel.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
    return marvolin::error("tokenizer directory must be relative to the root: \"" + rel + "\"");
  // Compares whole components: "a/../b" is refused although it stays inside, while "a..b" is an
  // ordinary name.
  for (const auto& part : p)
    if (part == "..") return marvolin::error("tokenizer directory must stay inside the root: \"" + rel + "\"");
  return root / p;
}

// An empty optional means truncation is switched off, which differs from an error. Null never gets
// here, as run takes it to mean the file's own setting.
Result<std::optional<TruncationParams>> truncation_override(const nlohmann::json& t) {
  if (t == "none") return std::optional<TruncationParams>{};
  if (!t.is_object()) return marvolin::error("truncation must be null, \"none\" or an object");
  TruncationParams p;
  // The presence test must come first, since [] on a const object needs an existing key. The JSON
  // parser marks only non-negative integers as unsigned, so -1 and 5.0 are refused.
  if (!t.contains("max_length") || !t["max_length"].is_number_unsigned())
    return marvolin::error("truncation needs a non-negative \"max_length\"");
  p.max_length = t["max_length"].get<std::size_t>();
  // An absent field keeps the TruncationParams default. A value of the wrong type equals none of
  // the names and ends in the error.
  if (auto s = t.find("strategy"); s != t.end()) {
    if (*s == "longest_first") p.strategy = TruncationStrategy::LongestFirst;
    else if (*s == "only_first") p.strategy = TruncationStrategy::OnlyFirst;
    else if (*s == "only_second") p.strategy = TruncationStrategy::OnlySecond;
    else return marvolin::error("unknown truncation strategy " + s->dump());
  }
  if (auto d = t.find("direction"); d != t.end()) {
    if (*d == "right") p.direction = Direction::Right;
    else if (*d == "left") p.direction = Direction::Left;
    else return marvolin::error("unknown truncation direction " + d->dump());
  }
  if (auto s = t.find("stride"); s != t.end()) {
    if (!s->is_number_unsigned()) return marvolin::error("truncation stride must be a non-negative integer");
    p.stride = s->get<std::size_t>();
  }
  return std::optional<TruncationParams>{p};
}

}  // namespace

CaseRunner::CaseRunner(std::filesystem::path root) : root_(std::move(root)) {}

// The returned pointer belongs to cache_. Each entry is allocated on its own, so later insertions
// do not move it.
Result<CaseRunner::Loaded*> CaseRunner::load(const nlohmann::json& c) {
  auto dir_field = c.find("tokenizer");
  if (dir_field == c.end() || !dir_field->is_string()) return marvolin::error("case needs a \"tokenizer\" directory");
  const std::string rel = dir_field->get<std::string>();
  // The key is the text as given, so "a" and "./a" load separately. Failures are not stored, and a
  // later case tries the file again.
  if (auto it = cache_.find(rel); it != cache_.end()) return it->second.get();
  auto dir = resolve(root_, rel);
  if (!dir) return marvolin::error(dir.error());
  auto t = tokenizer::Tokenizer::from_file(*dir / "tokenizer.json");
  if (!t) return marvolin::error(t.error());
  // Both settings are copied out before the tokenizer is moved into Loaded, and they stay
  // unchanged there as the state to return to.
  auto trunc = t->truncation();
  auto pad = t->padding();
  auto loaded = std::make_unique<Loaded>(Loaded{std::move(*t), trunc, pad});
  Loaded* raw = loaded.get();
  cache_.emplace(rel, std::move(loaded));
  return raw;
}

nlohmann::json CaseRunner::run(const nlohmann::json& c) {
  try {
    if (!c.is_object()) return failure("a case must be a JSON object");
    auto loaded = load(c);
    if (!loaded) return failure(loaded.error());
    tokenizer::Tokenizer& tok = (*loaded)->tokenizer;

    // Start from the file's settings, then apply the case's overrides.
    if (auto st = tok.set_truncation((*loaded)->file_truncation); !st) return failure(st.error());
    tok.set_padding((*loaded)->file_padding);
    // A missing key and null both leave the file's truncation in force; "none" removes it.
    if (auto t = c.find("truncation"); t != c.end() && !t->is_null()) {
      auto params = truncation_override(*t);
      if (!params) return failure(params.error());
      if (auto st = tok.set_truncation(*params); !st) return failure(st.error());
    }
    if (auto p = c.find("padding"); p != c.end() && !p->is_null()) {
      if (*p == "none") {
        tok.set_padding(std::nullopt);
      } else if (*p == "batch_longest") {
        PaddingParams params;
        // The pad id comes from the file's padding if it has one, then from "[PAD]", then from
        // "<pad>", and otherwise stays at the default. The remaining fields, such as direction,
        // are not taken from the file.
        if ((*loaded)->file_padding) {
          params.pad_id = (*loaded)->file_padding->pad_id;
          params.pad_token = (*loaded)->file_padding->pad_token;
        } else if (auto id = tok.token_to_id("[PAD]")) {
          params.pad_id = *id;
        } else if (auto id2 = tok.token_to_id("<pad>")) {
          params.pad_id = *id2;
          params.pad_token = "<pad>";
        }
        tok.set_padding(params);
      } else {
        return failure("padding must be null, \"none\" or \"batch_longest\"");
      }
    }

    bool add_special = true;
    // A value that is not a boolean is ignored and special tokens stay on.
    if (auto a = c.find("add_special_tokens"); a != c.end() && a->is_boolean()) add_special = a->get<bool>();
    // A missing kind means "single"; one that is not a string makes value() throw, which the catch
    // below turns into a failure.
    const std::string kind = c.value("kind", std::string("single"));
    // Only a starting value: both known kinds assign it and any other returns before it is read.
    Result<tokenizer::BatchEncoding> batch = marvolin::error("unknown kind");
    if (kind == "single") {
      auto texts = c.find("texts");
      if (texts == c.end() || !texts->is_array()) return failure("a single case needs \"texts\"");
      std::vector<std::string> list;
      for (const auto& t : *texts) {
        if (!t.is_string()) return failure("\"texts\" must hold strings");
        list.push_back(t.get<std::string>());
      }
      batch = tok.encode_batch(list, add_special);
    } else if (kind == "pair") {
      auto pairs = c.find("pairs");
      if (pairs == c.end() || !pairs->is_array()) return failure("a pair case needs \"pairs\"");
      std::vector<std::pair<std::string, std::string>> list;
      for (const auto& p : *pairs) {
        if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_string())
          return failure("\"pairs\" must hold [first, second] strings");
        list.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
      }
      batch = tok.encode_pair_batch(list, add_special);
    } else {
      return failure("unknown kind \"" + kind + "\"");
    }
    if (!batch) return failure(batch.error());

    nlohmann::json encodings = nlohmann::json::array();
    for (std::size_t i = 0; i < batch->size(); ++i) {
      // materialize writes out the padding that the batch leaves unstored, so the arrays have
      // their final length.
      auto e = batch->materialize(i);
      encodings.push_back({{"ids", e.ids}, {"type_ids", e.type_ids}, {"attention_mask", e.attention_mask}});
    }
    return {{"ok", true}, {"encodings", std::move(encodings)}};
  } catch (const std::exception& e) {
    return failure(std::string("case error: ") + e.what());
  }
}

}  // namespace marvolin::tokenize_tool
