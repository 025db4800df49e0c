#pragma once
// The post-processor classes behind make_post_processor, one per tokenizer.json "type".
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/common/result.h"
#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {

// Every post-processor works on the list of sequences (one, or two for a pair) so that a
// Sequence of processors can hand the list on: some merge it into one, some leave it as is.
class ListProcessor : public PostProcessor {
 public:
  virtual std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool add_special_tokens) const = 0;

  Sequence process(Sequence first, const Sequence* pair, bool add_special_tokens) const final;
};

// Appends the sequences one after the other, keeping their type ids.
Sequence concat(std::vector<Sequence> seqs);

// What the reference library does with no post-processor: the pair appended, no special tokens.
std::unique_ptr<PostProcessor> make_default_post_processor();

Result<std::unique_ptr<ListProcessor>> make_list_processor(const nlohmann::json& j);
Result<std::unique_ptr<ListProcessor>> make_template_processing(const nlohmann::json& j);
Result<std::unique_ptr<ListProcessor>> make_bert_processing(const nlohmann::json& j);
Result<std::unique_ptr<ListProcessor>> make_roberta_processing(const nlohmann::json& j);
Result<std::unique_ptr<ListProcessor>> make_byte_level_processing(const nlohmann::json& j);
Result<std::unique_ptr<ListProcessor>> make_sequence_processing(const nlohmann::json& j);

}  // namespace marvolin::tokenizer
