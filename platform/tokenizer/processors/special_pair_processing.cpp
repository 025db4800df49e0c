// BertProcessing and RobertaProcessing: one class, since they differ only in how a pair is
// joined.  BERT:    [CLS] A [SEP] and [CLS] A [SEP] B [SEP], B keeping its type id 1.
//           RoBERTa: <s> A </s> and <s> A </s></s> B </s>, every type id 0.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/processors/processors.h"

namespace marvolin::tokenizer {
namespace {

struct PairLayout {
  const char* name;                 // the tokenizer.json "type"
  std::size_t separators_between;   // between A and B
  bool second_type_ids_zero;        // B and its separators get type id 0 (else B's own, and 1)
};

constexpr PairLayout kBert{"BertProcessing", 1, false};
constexpr PairLayout kRoberta{"RobertaProcessing", 2, true};

class SpecialPairProcessing final : public ListProcessor {
 public:
  SpecialPairProcessing(const PairLayout& layout, std::uint32_t cls, std::uint32_t sep)
      : layout_(layout), cls_(cls), sep_(sep) {}

  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 2 + layout_.separators_between : 2; }

  std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool add_special_tokens) const override {
    if (!add_special_tokens || seqs.empty() || seqs.size() > 2) return seqs;
    Sequence out;
    const Sequence& a = seqs[0];
    out.ids.reserve(a.ids.size() + added_tokens(seqs.size() > 1) + (seqs.size() > 1 ? seqs[1].ids.size() : 0));
    out.ids.push_back(cls_);
    out.ids.insert(out.ids.end(), a.ids.begin(), a.ids.end());
    out.ids.push_back(sep_);
    out.type_ids.push_back(0);
    out.type_ids.insert(out.type_ids.end(), a.type_ids.begin(), a.type_ids.end());
    out.type_ids.push_back(0);
    if (seqs.size() == 2) {
      const Sequence& b = seqs[1];
      out.ids.insert(out.ids.end(), layout_.separators_between - 1, sep_);
      out.ids.insert(out.ids.end(), b.ids.begin(), b.ids.end());
      out.ids.push_back(sep_);
      if (layout_.second_type_ids_zero) {
        out.type_ids.insert(out.type_ids.end(), b.ids.size() + layout_.separators_between, 0);
      } else {
        out.type_ids.insert(out.type_ids.end(), b.type_ids.begin(), b.type_ids.end());
        out.type_ids.push_back(1);
      }
    }
    return {std::move(out)};
  }

 private:
  const PairLayout& layout_;
  std::uint32_t cls_, sep_;
};

// A ["token", id] field.
Result<std::uint32_t> special_token_id(const nlohmann::json& j, const char* key, const std::string& what) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string())
    return marvolin::error(what + ": \"" + key + "\" must be [token, id]");
  return json_fields::id((*it)[1], what + " " + key);
}

Result<std::unique_ptr<ListProcessor>> make_special_pair_processing(const nlohmann::json& j, const PairLayout& layout) {
  const std::string what = layout.name;
  try {
    auto sep = special_token_id(j, "sep", what);
    if (!sep) return marvolin::error(sep.error());
    auto cls = special_token_id(j, "cls", what);
    if (!cls) return marvolin::error(cls.error());
    return std::unique_ptr<ListProcessor>(new SpecialPairProcessing(layout, *cls, *sep));
  } catch (const std::exception& e) {
    return marvolin::error(what + ": " + e.what());
  }
}

}  // namespace

Result<std::unique_ptr<ListProcessor>> make_bert_processing(const nlohmann::json& j) {
  return make_special_pair_processing(j, kBert);
}

Result<std::unique_ptr<ListProcessor>> make_roberta_processing(const nlohmann::json& j) {
  return make_special_pair_processing(j, kRoberta);
}

}  // namespace marvolin::tokenizer
