/*
 * Builds the text of an InferError by visiting its variant with one lambda per alternative; an
 * alternative without a matching lambda stops the build.
 */
#include "marvolin-memory/src/infer/backend/backend.h"

namespace marvolin::memory {

namespace {
// Inherits from every lambda and merges their call operators into one overload set, from which
// std::visit picks by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string InferError::display() const {
  return std::visit(
      Overloaded{
          [](const Unsupported& e) {
            // The conversion is needed because operation is a string_view, which operator+ does
            // not join to a literal.
            return "inference backend does not support this operation: " + std::string(e.operation);
          },
          [](const NoBackendForRole& e) { return "pipeline role " + e.role + " has no buildable backend: " + e.reason; },
          [](const Refusal&) { return std::string("the model refused to produce a response (stop_reason=refusal)"); },
          [](const MissingReplayFixture& e) {
            return "no replay fixture for (role=" + e.role + ", model=" + e.model +
                   ", prompt_version=" + e.prompt_version + ")";
          },
          [](const StructuredOutput& e) { return "structured output (de)serialization failed: " + e.json_error; },
          [](const Backend& e) {
            return std::string("inference backend error (retryable=") + (e.retryable ? "true" : "false") +
                   "): " + e.message;
          },
      },
      v_);
}

}  // namespace marvolin::memory
