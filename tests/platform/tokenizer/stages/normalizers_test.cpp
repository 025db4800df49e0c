/*
 * Runs normalizers built from JSON definitions over short inputs and compares the exact output
 * bytes. The tables of valid definitions go through normalize_with, while the tests for refused
 * definitions call make_normalizer themselves to look at the failure. Non-ASCII text is written as
 * UTF-8 escapes, because a precomposed letter and its decomposed form look alike on screen but
 * must be told apart here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/tokenizer/stages/stage_helpers.h"

namespace marvolin::tokenizer {
namespace {

using testing::normalize_with;

// input is a std::string and not a C string because one case contains a zero byte and has to be
// built with an explicit length of 9.
struct Case {
  const char* json;
  std::string input;
  std::string expected;
};

// With strip_accents null the stage follows lowercase, so this definition strips accents and the
// cased one below keeps them.
constexpr const char* kBertUncased =
    R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})";
constexpr const char* kBertCased =
    R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":false})";

// Every whitespace character is replaced on its own, so "\r\n" gives two spaces. Each Chinese
// character gets a space on both sides, which makes two between neighbours. With strip_accents
// false, U+0130 lowercases to "i" plus a combining dot that stays; with null and lowercase on, the
// dot is gone before lowercasing and plain "i" remains.
TEST(BertNormalizer, CleansPadsStripsAndLowercases) {
  const Case cases[] = {
      {kBertUncased, "Hello World", "hello world"},
      {kBertUncased, "H\xC3\xA9llo\tW\xC3\xB2rld\r\n", "hello world  "},
      // Controls (including vertical tab and zero-width space) go; other whitespace becomes a space.
      {kBertUncased, "tab\there\r\nnew line\xC2\xA0nbsp\xE2\x80\x8Bzero\xE2\x80\x8Dwidth\xE2\x80\xA8linesep\x0Bvt\x0C"
                     "ff end",
       "tab here  new line nbspzerowidth linesepvtff end"},
      {kBertUncased, std::string("a\0b\x7F" "c\xEF\xBF\xBD" "d", 9), "abcd"},
      {kBertUncased, "\xE9\x87\x8E\xE5\x8F\xA3 Rika", " \xE9\x87\x8E  \xE5\x8F\xA3  rika"},
      // Strip accents runs before lowercasing: the dot of U+0130 is stripped.
      {kBertUncased, "\xC4\xB0stanbul", "istanbul"},
      {kBertUncased, "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4"},  // variation selector is Mn
      // Cased: accents stay because strip_accents follows lowercase.
      {kBertCased, "Caf\xC3\xA9 \xC4\xB0", "Caf\xC3\xA9 \xC4\xB0"},
      {R"({"type":"BertNormalizer","clean_text":false,"handle_chinese_chars":false,"strip_accents":true,"lowercase":false})",
       "Caf\xC3\xA9\t\xE4\xB8\xAD", "Cafe\t\xE4\xB8\xAD"},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":false,"lowercase":true})",
       "\xC4\xB0 \xC3\x89", "i\xCC\x87 \xC3\xA9"},
      {kBertUncased, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_with(c.json, c.input), c.expected) << c.json << " / " << c.input;
}

// StripAccents removes only separate marks, so in the Sequence case NFKD has to run first: it
// splits the accented letters into base and marks and turns the ellipsis into three dots. Swapping
// the two stages would leave the accents in place.
TEST(Normalizers, UnicodeCaseAndAccentStages) {
  const Case cases[] = {
      {R"({"type":"NFC"})", "e\xCC\x81", "\xC3\xA9"},
      {R"({"type":"NFD"})", "\xC3\xA9", "e\xCC\x81"},
      {R"({"type":"NFKC"})", "\xEF\xAC\x81 \xEF\xBD\x88", "fi h"},
      {R"({"type":"NFKD"})", "\xE2\x91\xA0\xC3\xA9", "1e\xCC\x81"},
      // Per character, as Rust's char::to_lowercase: no final sigma, U+0130 gains a dot.
      {R"({"type":"Lowercase"})", "\xCE\x91\xCE\xA3 \xC4\xB0 ABC", "\xCE\xB1\xCF\x83 i\xCC\x87 abc"},
      {R"({"type":"StripAccents"})", "e\xCC\x84\xCC\x84\xCC\x84o", "eo"},
      {R"({"type":"StripAccents"})", "\xE0\xA4\x95\xE0\xA4\xBE", "\xE0\xA4\x95"},  // Mc goes too
      {R"({"type":"StripAccents"})", "\xC3\xA9", "\xC3\xA9"},  // precomposed: nothing to strip
      {R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"}]})",
       "\xE1\xBA\xAD\xE2\x80\xA6 \xC3\x89T\xC3\x89", "a... ete"},
      {R"({"type":"Sequence","normalizers":[]})", "As Is", "As Is"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_with(c.json, c.input), c.expected) << c.json << " / " << c.input;
}

// An empty Replace pattern matches before, between and after the characters, so "ab" gets three
// dashes. Prepend leaves an empty input empty. Nmt turns the zero-width space into a space, where
// BertNormalizer removes it. ByteLevel maps each byte to a printable character, so the two bytes
// of an accented letter become two characters.
TEST(Normalizers, TextEditingStages) {
  const Case cases[] = {
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", " \xE3\x80\x80 hi there\xC2\xA0\n", "hi there"},
      {R"({"type":"Strip","strip_left":true,"strip_right":false})", "  hi  ", "hi  "},
      {R"({"type":"Strip","strip_left":false,"strip_right":true})", "  hi  ", "  hi"},
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", "   ", ""},
      {R"({"type":"Replace","pattern":{"String":"''"},"content":"\""})", "This is a ''test''", "This is a \"test\""},
      {R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "})", "This     is   a         test",
       "This is a test"},
      // A literal is literal even with regex characters in it.
      {R"({"type":"Replace","pattern":{"String":".*"},"content":"!"})", "a.*b.c", "a!b.c"},
      {R"({"type":"Replace","pattern":{"String":""},"content":"-"})", "ab", "-a-b-"},
      {R"({"type":"Replace","pattern":{"String":" "},"content":"\u2581"})", "a b", "a\xE2\x96\x81" "b"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "hey", "\xE2\x96\x81hey"},
      {R"({"type":"Prepend","prepend":"\u2581"})", "", ""},
      {R"({"type":"Nmt"})", "a\x01" "b\tc\xE2\x80\x8B" "d\x7F", "ab c d"},
      {R"({"type":"ByteLevel"})", "Hi you\xC3\xA9", "Hi\xC4\xA0you\xC3\x83\xC2\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_with(c.json, c.input), c.expected) << c.json << " / " << c.input;
}

TEST(Normalizers, BadDefinitionsAreErrors) {
  // message_part must occur in the error, so that it points at the missing field, the wrong value
  // or the broken pattern. For a Sequence, the error of the bad inner stage has to come through.
  struct Bad {
    const char* json;
    const char* message_part;
  };
  const Bad cases[] = {
      {R"({"type":"Foo"})", "unknown normalizer type 'Foo'"},
      {R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Bar"}]})", "unknown normalizer type 'Bar'"},
      {R"({"clean_text":true})", "type"},
      {R"({"type":42})", "type"},
      {R"([1,2])", "object"},
      {R"({"type":"Strip","strip_left":true})", "strip_right"},
      {R"({"type":"Strip","strip_left":"yes","strip_right":true})", "strip_left"},
      {R"({"type":"Replace","pattern":{"Regex":"(a"},"content":""})", "(a"},
      {R"({"type":"Replace","pattern":{"Glob":"*"},"content":""})", "pattern"},
      {R"({"type":"Replace","pattern":{"String":"a"}})", "content"},
      {R"({"type":"Prepend"})", "prepend"},
      {R"({"type":"Sequence"})", "normalizers"},
      {R"({"type":"Precompiled","precompiled_charsmap":null})", "precompiled_charsmap"},
  };
  for (const auto& c : cases) {
    // Each definition parses as JSON, so the refusal comes from make_normalizer.
    auto n = make_normalizer(nlohmann::json::parse(c.json));
    ASSERT_FALSE(n) << c.json;
    EXPECT_NE(n.error().find(c.message_part), std::string::npos) << c.json << " -> " << n.error();
  }
}

// Every level is a valid Sequence around a valid NFC stage, so depth is the only ground for
// refusal. Without a limit, a document could drive the recursion until the stack runs out.
TEST(Normalizers, DeeplyNestedSequenceIsRefusedNotOverflowed) {
  nlohmann::json j = {{"type", "NFC"}};
  // The right side is built from the old j before the assignment, so each round adds one level.
  // json::array makes the one-element list explicit.
  for (int i = 0; i < 200; ++i) j = {{"type", "Sequence"}, {"normalizers", nlohmann::json::array({j})}};
  auto n = make_normalizer(j);
  EXPECT_FALSE(n);
}

}  // namespace
}  // namespace marvolin::tokenizer
