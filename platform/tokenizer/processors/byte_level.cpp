// ByteLevel post-processing only adjusts offsets, which this engine does not track: ids and
// type ids pass through unchanged.
#include <nlohmann/json.hpp>

#include "platform/tokenizer/processors/processors.h"

namespace marvolin::tokenizer {
namespace {

class ByteLevelProcessing final : public ListProcessor {
 public:
  std::size_t added_tokens(bool) const override { return 0; }
  std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool) const override { return seqs; }
};

}  // namespace

Result<std::unique_ptr<ListProcessor>> make_byte_level_processing(const nlohmann::json&) {
  return std::unique_ptr<ListProcessor>(new ByteLevelProcessing());
}

}  // namespace marvolin::tokenizer
