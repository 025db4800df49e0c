// Every case of the shared tokenizer fixtures, compared with the reference library's output.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixtures.h"
#include "tools/tokenize/case_runner.h"

namespace {

// The parameter is a folder name under the tokenizers fixtures.
class FixtureCases : public ::testing::TestWithParam<std::string> {};

TEST_P(FixtureCases, MatchReferenceEncodings) {
  const std::string name = GetParam();
  FIXTURE_OR_SKIP(dir, "tokenizers/" + name);
  // Cases name their tokenizer relative to the directory above the fixtures.
  marvolin::tokenize_tool::CaseRunner runner(dir.parent_path().parent_path().parent_path());
  // Holds one JSON object per line; blank lines are skipped and not counted.
  std::ifstream in(dir / "cases.jsonl");
  ASSERT_TRUE(in) << "cannot read cases.jsonl";
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto c = nlohmann::json::parse(line);
    const std::string id = c.value("id", "?");
    const auto& expected = c["expected"];
    auto got = runner.run(c);
    ++cases;
    // A case may expect failure. Then the error text must equal the reference exactly, and there
    // are no encodings to compare.
    if (!expected["ok"].get<bool>()) {
      ASSERT_FALSE(got["ok"].get<bool>()) << id << ": expected the error " << expected["error"];
      EXPECT_EQ(got["error"], expected["error"]) << id;
      continue;
    }
    ASSERT_TRUE(got["ok"].get<bool>()) << id << ": " << got.value("error", "");
    const auto& want = expected["encodings"];
    const auto& have = got["encodings"];
    // Fatal, since the loop below indexes have with positions taken from want.
    ASSERT_EQ(have.size(), want.size()) << id;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(have[i]["ids"], want[i]["ids"]) << id << " input " << i;
      EXPECT_EQ(have[i]["type_ids"], want[i]["type_ids"]) << id << " input " << i;
      EXPECT_EQ(have[i]["attention_mask"], want[i]["attention_mask"]) << id << " input " << i;
    }
  }
  // An empty file would otherwise pass without a single comparison.
  EXPECT_GT(cases, 0);
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, FixtureCases,
                         ::testing::Values("gte-small", "ms-marco-minilm-l6-v2", "bert-base-chinese",
                                           "all-distilroberta-v1", "roberta-base-ft", "sentence-camembert-base"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so gte-small becomes gte_small. Names must stay distinct after
                           // the replacement.
                           std::string n = info.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
