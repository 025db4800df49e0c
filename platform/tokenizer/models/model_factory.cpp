// Picks the model class for a tokenizer.json "model" object.
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/models/models.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

// Ids are checked entry by entry, and the first bad one fails the whole read with its key in the
// message, so a caller gets a complete map or none. Gaps and repeated ids are accepted.
Result<Vocab> read_vocab(const nlohmann::json& model, const std::string& what) {
  auto field = model.find("vocab");
  if (field == model.end()) return marvolin::error(what + ": missing \"vocab\"");
  const nlohmann::json& j = *field;
  if (!j.is_object()) return marvolin::error(what + ": \"vocab\" must be an object of token ids");
  Vocab vocab;
  vocab.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto id = json_fields::id(it.value(), what + " vocab entry '" + it.key() + "'");
    if (!id) return marvolin::error(id.error());
    vocab[it.key()] = *id;
  }
  return vocab;
}

// Each byte becomes one id: the two bytes C3 A9 give the ids of "<0xC3>" and "<0xA9>". The hex
// digits are upper case, so a vocabulary spelling them "<0xc3>" does not match. An empty piece
// appends nothing and returns true.
bool append_byte_fallback(const Vocab& vocab, std::string_view piece, std::vector<std::uint32_t>& ids) {
  const std::size_t before = ids.size();
  char name[8];
  for (unsigned char b : piece) {
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    auto it = vocab.find(std::string_view(name));
    if (it == vocab.end()) {
      // Drops only this piece's ids, so the caller can still append its unknown token after the
      // earlier output.
      ids.resize(before);
      return false;
    }
    ids.push_back(it->second);
  }
  return true;
}

namespace {

// A model object without "type" is read as the first class whose fields it fits, in the
// order BPE (needs "merges"), WordPiece (vocab object), Unigram (vocab list).
std::string infer_type(const nlohmann::json& j) {
  auto vocab = j.find("vocab");
  if (j.contains("merges")) return "BPE";
  // Only an array selects Unigram. A missing vocab falls through to WordPiece, whose read_vocab
  // then reports it; WordLevel is never inferred and must be named.
  if (vocab != j.end() && vocab->is_array()) return "Unigram";
  return "WordPiece";
}

}  // namespace

Result<std::unique_ptr<Model>> make_model(const nlohmann::json& j) {
  // Turns exceptions thrown while reading the JSON into an error result.
  try {
    if (!j.is_object()) return marvolin::error("model: expected an object");
    std::string type;
    auto t = j.find("type");
    if (t == j.end() || t->is_null()) {
      type = infer_type(j);
    } else if (t->is_string()) {
      type = t->get<std::string>();
    } else {
      return marvolin::error("model: \"type\" must be a string");
    }
    if (type == "WordPiece") return make_wordpiece(j);
    if (type == "BPE") return make_bpe(j);
    if (type == "Unigram") return make_unigram(j);
    if (type == "WordLevel") return make_wordlevel(j);
    return marvolin::error("unknown model type '" + type + "'");
  } catch (const std::exception& e) {
    return marvolin::error(std::string("model: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
