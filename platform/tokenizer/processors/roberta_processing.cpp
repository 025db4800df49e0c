// RobertaProcessing: <s> A </s> and <s> A </s></s> B </s>, every type id 0.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/processors/processors.h"
#include "platform/tokenizer/processors/special_pair.h"

namespace marvolin::tokenizer {
namespace {

class RobertaProcessing final : public ListProcessor {
 public:
  RobertaProcessing(std::uint32_t cls, std::uint32_t sep) : cls_(cls), sep_(sep) {}

  // One cls_ and one sep_ around a single sequence; a pair adds two more sep_, one on each side of
  // B.
  std::size_t added_tokens(bool is_pair) const override { return is_pair ? 4 : 2; }

  std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool add_special_tokens) const override {
    // Without special tokens a pair stays two sequences here, and process joins them later.
    if (!add_special_tokens || seqs.empty() || seqs.size() > 2) return seqs;
    // With cls 0 and sep 2, A {10, 11} and B {12} give ids {0, 10, 11, 2, 2, 12, 2}.
    Sequence out;
    const Sequence& a = seqs[0];
    out.ids.push_back(cls_);
    out.ids.insert(out.ids.end(), a.ids.begin(), a.ids.end());
    out.ids.push_back(sep_);
    out.type_ids.push_back(0);
    // A's type ids are copied from the input, whereas B's are replaced by zeros further down.
    out.type_ids.insert(out.type_ids.end(), a.type_ids.begin(), a.type_ids.end());
    out.type_ids.push_back(0);
    if (seqs.size() == 2) {
      const Sequence& b = seqs[1];
      out.ids.push_back(sep_);
      out.ids.insert(out.ids.end(), b.ids.begin(), b.ids.end());
      out.ids.push_back(sep_);
      // The 2 stands for the separators before and after B, which keeps type_ids as long as ids.
      out.type_ids.insert(out.type_ids.end(), b.ids.size() + 2, 0);
    }
    return {std::move(out)};
  }

 private:
  std::uint32_t cls_, sep_;
};

}  // namespace

// Both fields are required; sep is read first, so its error is the one reported when both are bad.
Result<std::unique_ptr<ListProcessor>> make_roberta_processing(const nlohmann::json& j) {
  try {
    auto sep = special_pair_id(j, "sep", "RobertaProcessing");
    if (!sep) return marvolin::error(sep.error());
    auto cls = special_pair_id(j, "cls", "RobertaProcessing");
    if (!cls) return marvolin::error(cls.error());
    return std::unique_ptr<ListProcessor>(new RobertaProcessing(*cls, *sep));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("RobertaProcessing: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
