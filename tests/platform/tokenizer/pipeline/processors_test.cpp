// Post-processors: where special tokens go and which type ids each position gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizer/stages.h"

namespace marvolin::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;
using nlohmann::json;

// A load error is recorded as a non-fatal failure and gives null, so callers must assert on the
// pointer before using it. error() is read only when the load failed.
std::unique_ptr<PostProcessor> processor(const json& j) {
  auto p = make_post_processor(j);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

// The inputs carry type ids 0 and 1 already. That shows which processors keep the incoming types
// and which overwrite them.
const Sequence kA{{10, 11}, {0, 0}};
const Sequence kB{{20}, {1}};

// The pair's sequences get types 2 and 3, which neither kA nor kB has, so a result with them can
// only come from the template.
json template_doc() {
  // A special token with two ids, and a pair template with its own type ids.
  return {{"type", "TemplateProcessing"},
          {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                      {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
          {"pair", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 2}}}},
                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "B"}, {"type_id", 3}}}},
                    {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 3}}}}}},
          {"special_tokens", {{"[CLS]", {{"id", "[CLS]"}, {"ids", {1, 2}}, {"tokens", {"[C", "LS]"}}}},
                              {"[SEP]", {{"id", "[SEP]"}, {"ids", {3}}, {"tokens", {"[SEP]"}}}}}}};
}

TEST(PostProcessors, LayoutAndTypeIds) {
  // With special tokens RoBERTa sets every type id to 0, even kB's 1, and puts two separators
  // between the sequences. Without them kB keeps its 1.
  const json bert = {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 1}}};
  const json roberta = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 3}}, {"cls", {"<s>", 1}},
                        {"trim_offsets", true}, {"add_prefix_space", false}};
  // added is what added_tokens reports for a single or a pair, whatever special says: the bare
  // pair rows still expect the full count. For the template pair that is 2 ids for [CLS] plus 1
  // for each of two [SEP], so 4.
  struct Case {
    const char* name;
    json doc;
    bool pair;
    bool special;
    Ids ids, type_ids;
    std::size_t added;
  } cases[] = {
      {"template single", template_doc(), false, true, {1, 2, 10, 11, 3}, {0, 0, 0, 0, 0}, 3},
      {"template pair", template_doc(), true, true, {1, 2, 10, 11, 3, 20, 3}, {0, 0, 2, 2, 0, 3, 3}, 4},
      // Without special tokens the template still sets the sequences' type ids.
      {"template pair bare", template_doc(), true, false, {10, 11, 20}, {2, 2, 3}, 4},
      {"bert pair", bert, true, true, {1, 10, 11, 3, 20, 3}, {0, 0, 0, 0, 1, 1}, 3},
      {"bert pair bare", bert, true, false, {10, 11, 20}, {0, 0, 1}, 3},
      {"roberta single", roberta, false, true, {1, 10, 11, 3}, {0, 0, 0, 0}, 2},
      {"roberta pair", roberta, true, true, {1, 10, 11, 3, 3, 20, 3}, {0, 0, 0, 0, 0, 0, 0}, 4},
      {"roberta pair bare", roberta, true, false, {10, 11, 20}, {0, 0, 1}, 4},
      {"byte level pair", {{"type", "ByteLevel"}, {"trim_offsets", true}}, true, true, {10, 11, 20}, {0, 0, 1}, 0},
      {"sequence", {{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}}, bert}}}, true, true,
       {1, 10, 11, 3, 20, 3}, {0, 0, 0, 0, 1, 1}, 3},
      {"none", nullptr, true, true, {10, 11, 20}, {0, 0, 1}, 0},
  };
  for (const auto& c : cases) {
    auto p = processor(c.doc);
    ASSERT_TRUE(p) << c.name;
    // A null second sequence selects the single layout.
    Sequence out = p->process(kA, c.pair ? &kB : nullptr, c.special);
    EXPECT_EQ(out.ids, c.ids) << c.name;
    EXPECT_EQ(out.type_ids, c.type_ids) << c.name;
    EXPECT_EQ(p->added_tokens(c.pair), c.added) << c.name;
  }
}

TEST(PostProcessors, TemplateNamingAnUnknownSpecialTokenIsALoadError) {
  json doc = template_doc();
  // Both templates still name [SEP], three times in all, but the error lists it once.
  doc["special_tokens"].erase("[SEP]");
  auto p = make_post_processor(doc);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "Missing SpecialToken(s) with id(s) `[SEP]`");
}

}  // namespace
}  // namespace marvolin::tokenizer
