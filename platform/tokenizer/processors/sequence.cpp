// Sequence: the listed post-processors applied in order to the list of sequences.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/processors/processors.h"

namespace marvolin::tokenizer {
namespace {

// Owns its steps and keeps them in file order, which is the order they run in.
class SequenceProcessing final : public ListProcessor {
 public:
  explicit SequenceProcessing(std::vector<std::unique_ptr<ListProcessor>> steps) : steps_(std::move(steps)) {}

  std::size_t added_tokens(bool is_pair) const override {
    std::size_t n = 0;
    for (const auto& s : steps_) n += s->added_tokens(is_pair);
    return n;
  }

  std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool add_special_tokens) const override {
    // Each step consumes the list the one before it returned. Order matters: once a step has
    // merged a pair, later steps see a single sequence. With no steps the list comes back
    // unchanged.
    for (const auto& s : steps_) seqs = s->process_list(std::move(seqs), add_special_tokens);
    return seqs;
  }

 private:
  std::vector<std::unique_ptr<ListProcessor>> steps_;
};

}  // namespace

Result<std::unique_ptr<ListProcessor>> make_sequence_processing(const nlohmann::json& j) {
  // Nesting is bounded so that a hostile file cannot exhaust the stack.
  static thread_local int depth = 0;
  // Checked before the guard exists, so a refused call leaves the counter alone. Depths 0 to 31
  // pass, which allows 32 nested levels and refuses the 33rd.
  if (depth >= 32) return marvolin::error("post_processor Sequence: nested too deeply");
  // The destructor lowers the counter on every way out, including early error returns and
  // exceptions. Without it, one failed load would use up depth for later loads on the same thread.
  struct DepthGuard {
    DepthGuard() { ++depth; }
    ~DepthGuard() { --depth; }
  } guard;
  try {
    auto list = j.find("processors");
    if (list == j.end() || !list->is_array()) return marvolin::error("post_processor Sequence: \"processors\" must be a list");
    std::vector<std::unique_ptr<ListProcessor>> steps;
    for (const auto& p : *list) {
      // Recurses for a nested Sequence; the first bad entry fails the whole list.
      auto step = make_list_processor(p);
      if (!step) return marvolin::error(step.error());
      steps.push_back(std::move(*step));
    }
    return std::unique_ptr<ListProcessor>(new SequenceProcessing(std::move(steps)));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("post_processor Sequence: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
