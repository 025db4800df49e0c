/*
 * Pins the exact messages of InferError::display() and checks that EmbedInput owns its text.
 */
#include "marvolin-memory/src/infer/backend/backend.h"

#include <gtest/gtest.h>

namespace marvolin::memory {
namespace {

TEST(InferError, DisplayTexts) {
  struct Case {
    InferError error;
    std::string text;
  };
  // Fields go into the message unchanged: an empty last field leaves the text ending in a colon
  // and a space, and quotes inside a backend message are not escaped.
  const Case cases[] = {
      {InferError::Unsupported{"embed"}, "inference backend does not support this operation: embed"},
      {InferError::NoBackendForRole{"embedder", ""}, "pipeline role embedder has no buildable backend: "},
      {InferError::Refusal{}, "the model refused to produce a response (stop_reason=refusal)"},
      {InferError::MissingReplayFixture{"r", "m", "v1"}, "no replay fixture for (role=r, model=m, prompt_version=v1)"},
      {InferError::StructuredOutput{"bad json"}, "structured output (de)serialization failed: bad json"},
      {InferError::Backend{"boom", true}, "inference backend error (retryable=true): boom"},
      {InferError::Backend{"x \"y\"", false}, "inference backend error (retryable=false): x \"y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(InferError(InferError::Refusal{}).display(), "the model refused to produce a response (stop_reason=refusal)");
}

TEST(EmbedInput, CopiesTextIncludingEmpty) {
  std::string s = "abc";
  EmbedInput in(s);
  // The source becomes "xbc" after construction; in.text must still read "abc", which a stored
  // view would not.
  s[0] = 'x';
  EXPECT_EQ(in.text, "abc");
  // A default string_view has a null data pointer, and it must still give an empty text.
  EXPECT_EQ(EmbedInput(std::string_view{}).text, "");
}

}  // namespace
}  // namespace marvolin::memory
