// Broken tokenizer.json files load as clear errors, never as a crash or a half-built tokenizer.
#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/tokenizer/pipeline/tokenizer_json.h"

namespace marvolin::tokenizer {
namespace {

using nlohmann::json;

// A consistent BPE model: the merge joins a and b into ab, and all three are in the vocabulary.
// Cases replace one part of it, so the error comes from that part.
json bpe_doc() {
  json doc = testing::word_level_doc({});
  doc["model"] = {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}}}, {"merges", {"a b"}}};
  return doc;
}

TEST(LoadErrors, BrokenDocumentsAreClearErrors) {
  const std::string valid = testing::word_level_doc({"a"}).dump();
  // Takes the document by value, so the shared base stays unchanged between cases. Assigning
  // through a JSON pointer adds a member that is absent from its parent object, which is how a
  // case can introduce a key such as dropout.
  auto with = [](json doc, const json::json_pointer& where, json value) {
    doc[where] = std::move(value);
    return doc.dump();
  };
  const json wl = testing::word_level_doc({"a", "b"});
  // Several values sit close to a limit or isolate one check. 4294967296 is 2^32, one more than
  // the largest unsigned 32-bit id. The merge "a c" has an unknown part, while "b a" has two known
  // parts whose joined form ba is unknown. An unk_id of 5 points past a vocabulary with a single
  // piece.
  struct Case {
    const char* name;
    std::string text;
    const char* expected;  // a part of the error text
  } cases[] = {
      {"truncated JSON", valid.substr(0, valid.size() / 2), "invalid JSON"},
      {"not an object", "[1, 2]", "must hold an object"},
      {"no model", with(wl, "/model"_json_pointer, nullptr), "missing \"model\""},
      {"unknown model type", with(wl, "/model/type"_json_pointer, "Magic"), "unknown model type 'Magic'"},
      {"negative vocab id", with(wl, "/model/vocab/a"_json_pointer, -1), "out of range"},
      {"vocab id over 32 bits", with(wl, "/model/vocab/a"_json_pointer, 4294967296ull), "out of range"},
      {"vocab id not a number", with(wl, "/model/vocab/a"_json_pointer, "one"), "out of range"},
      {"merge naming an unknown token", with(bpe_doc(), "/model/merges"_json_pointer, {"a c"}), "Token `c` out of vocabulary"},
      {"merge result unknown", with(bpe_doc(), "/model/merges"_json_pointer, {"b a"}), "Token `ba` out of vocabulary"},
      {"merge without a space", with(bpe_doc(), "/model/merges"_json_pointer, {"ab"}), "Merges text file invalid at line 1"},
      {"random dropout", with(bpe_doc(), "/model/dropout"_json_pointer, 0.1), "dropout"},
      {"unigram unk_id out of range",
       with(wl, "/model"_json_pointer, {{"type", "Unigram"}, {"unk_id", 5}, {"vocab", json::array({json::array({"a", -1.0})})}}),
       "The `unk_id` is larger than vocabulary size"},
      {"unigram entry malformed", with(wl, "/model"_json_pointer, {{"type", "Unigram"}, {"vocab", json::array({json::array({"a"})})}}), "[piece, score]"},
      {"unknown post_processor type", with(wl, "/post_processor"_json_pointer, {{"type", "Fancy"}}),
       "unknown post_processor type 'Fancy'"},
      {"template special id out of range",
       with(wl, "/post_processor"_json_pointer,
            {{"type", "TemplateProcessing"}, {"single", json::array()}, {"pair", json::array()},
             {"special_tokens", {{"[X]", {{"id", "[X]"}, {"ids", {-3}}, {"tokens", {"[X]"}}}}}}}),
       "out of range"},
      {"added token id negative", with(wl, "/added_tokens"_json_pointer, {{{"id", -1}, {"content", "[X]"}}}), "out of range"},
      {"added token without content", with(wl, "/added_tokens"_json_pointer, {{{"id", 5}}}), "content"},
      {"unknown truncation strategy", with(wl, "/truncation"_json_pointer, {{"max_length", 5}, {"strategy", "Middle"}, {"stride", 0}}),
       "unknown strategy"},
      {"unknown padding strategy", with(wl, "/padding"_json_pointer, {{"strategy", "Longest"}}), "unknown strategy"},
      {"unknown normalizer type", with(wl, "/normalizer"_json_pointer, {{"type", "Frobnicate"}}), "Frobnicate"},
      {"charsmap that does not decode",
       with(wl, "/normalizer"_json_pointer, {{"type", "Precompiled"}, {"precompiled_charsmap", "!!not base64!!"}}), ""},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json(c.text);
    // Stops at the first document that loads, because there is no error to inspect then.
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_FALSE(t.error().empty()) << c.name;
    EXPECT_NE(t.error().find(c.expected), std::string::npos) << c.name << ": " << t.error();
  }
}

TEST(LoadErrors, FileErrorsNameTheFile) {
  // The process id separates test processes that run at the same time.
  const auto dir = std::filesystem::temp_directory_path() / ("tokenizer_load_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "tokenizer.json";
  {
    json doc = testing::word_level_doc({"a"});
    // The file stays readable and valid JSON, so the failure comes from its content and not from
    // reading it.
    doc["model"]["type"] = "X";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before from_file reads it.
    std::ofstream(path) << doc.dump();
  }
  auto t = Tokenizer::from_file(path);
  ASSERT_FALSE(t.has_value());
  // Compared in full: the path, a colon and a space, then the message about the content.
  EXPECT_EQ(t.error(), path.string() + ": unknown model type 'X'");

  auto missing = Tokenizer::from_file(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  // Searching backwards from position 0 can match only at the start, so this checks for the path
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(missing.error().rfind((dir / "absent.json").string() + ": ", 0), 0u) << missing.error();
  // Reached only when the fatal checks above pass; a failed one returns early and leaves the
  // directory behind.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marvolin::tokenizer
