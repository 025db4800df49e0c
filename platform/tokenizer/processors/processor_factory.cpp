// Picks the post-processor class for a tokenizer.json "post_processor" object.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/processors/processors.h"

namespace marvolin::tokenizer {

// Takes over the first sequence's buffers and appends the rest to them. ids and type_ids are
// extended together so that they stay parallel; an empty list gives an empty Sequence.
Sequence concat(std::vector<Sequence> seqs) {
  if (seqs.empty()) return {};
  Sequence out = std::move(seqs[0]);
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    out.ids.insert(out.ids.end(), seqs[i].ids.begin(), seqs[i].ids.end());
    out.type_ids.insert(out.type_ids.end(), seqs[i].type_ids.begin(), seqs[i].type_ids.end());
  }
  return out;
}

// A null pair means a single sequence. The pair is copied because the caller keeps it, while first
// is moved. The closing concat joins whatever the processor left separate, so process_list may
// return a pair unmerged.
Sequence ListProcessor::process(Sequence first, const Sequence* pair, bool add_special_tokens) const {
  std::vector<Sequence> seqs;
  seqs.push_back(std::move(first));
  if (pair) seqs.push_back(*pair);
  return concat(process_list(std::move(seqs), add_special_tokens));
}

namespace {

// Returns the list untouched and relies on process to join it: ids {5, 6} with pair {7} come out
// as {5, 6, 7}.
class DefaultProcessor final : public ListProcessor {
 public:
  std::size_t added_tokens(bool) const override { return 0; }
  std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool) const override { return seqs; }
};

}  // namespace

std::unique_ptr<PostProcessor> make_default_post_processor() { return std::make_unique<DefaultProcessor>(); }

// Also called by make_sequence_processing for each nested entry, so the two recurse into each
// other. JSON exceptions are turned into error results here.
Result<std::unique_ptr<ListProcessor>> make_list_processor(const nlohmann::json& j) {
  try {
    if (!j.is_object()) return marvolin::error("post_processor: expected an object");
    auto t = j.find("type");
    if (t == j.end() || !t->is_string()) return marvolin::error("post_processor: missing \"type\"");
    const std::string type = t->get<std::string>();
    if (type == "TemplateProcessing") return make_template_processing(j);
    if (type == "BertProcessing") return make_bert_processing(j);
    if (type == "RobertaProcessing") return make_roberta_processing(j);
    if (type == "ByteLevel") return make_byte_level_processing(j);
    if (type == "Sequence") return make_sequence_processing(j);
    return marvolin::error("unknown post_processor type '" + type + "'");
  } catch (const std::exception& e) {
    return marvolin::error(std::string("post_processor: ") + e.what());
  }
}

Result<std::unique_ptr<PostProcessor>> make_post_processor(const nlohmann::json& j) {
  // Only the top level accepts null as "no post-processor"; a null inside a Sequence fails the
  // object check in make_list_processor.
  if (j.is_null()) return make_default_post_processor();
  auto p = make_list_processor(j);
  if (!p) return marvolin::error(p.error());
  // Passes ownership on while widening the pointer to the base interface.
  return std::unique_ptr<PostProcessor>(std::move(*p));
}

}  // namespace marvolin::tokenizer
