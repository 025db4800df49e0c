/*
 * Compares gpt2_matches with a regex engine running kGpt2Pattern on the same text, match by match.
 * The regex result is the reference, so no expected splits are written down and a new text needs
 * only its string. One test uses chosen texts, the other thousands of generated ones.
 */
#include "platform/tokenizer/pre_tokenizers/gpt2_split.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace marvolin::tokenizer {
namespace {

std::vector<Match> by_hand(std::string_view text) {
  std::vector<Match> out;
  gpt2_matches(text, out);
  return out;
}

// Fills a fresh vector, as by_hand does, so the two results can be compared directly.
std::vector<Match> by_regex(const Regex& re, std::string_view text) {
  std::vector<Match> out;
  re.find_all(text, out);
  return out;
}

// The hand-written scanner must agree with Oniguruma running the pattern itself.
TEST(Gpt2Split, AgreesWithThePatternOnTrickyTexts) {
  auto re = Regex::compile(kGpt2Pattern);
  ASSERT_TRUE(re) << re.error();
  const std::string texts[] = {
      "Hello my friend, how is your day going?",
      "Hello there\nHello there",
      "Hello there       dear",
      "i\xE2\xAD\xA2j",
      "it's we're they've I'm you'll he'd don't 'S 'Re '' ' 'x",
      "  leading and trailing  ",
      " ",
      "a",
      "\t\ttabs\n\n\nnewlines \n mixed \r\n",
      "x\xC2\xA0y\xE3\x80\x80z\xC2\x85w",
      "caf\xC3\xA9 cafe\xCC\x81 na\xC3\xAFve",
      "\xE6\x9D\xB1\xE4\xBA\xAC 2024\xE5\xB9\xB4",
      "3.14 + 2,000 = \xE2\x85\xAB \xC2\xBD",
      "emoji \xF0\x9F\x8D\x95\xF0\x9F\x8D\x95! \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "!!!??? ... --- ***",
      " 'quoted' \"double\" (paren)",
      "",
  };
  for (const auto& t : texts) EXPECT_EQ(by_hand(t), by_regex(*re, t)) << t;
}

TEST(Gpt2Split, AgreesWithThePatternOnGeneratedTexts) {
  auto re = Regex::compile(kGpt2Pattern);
  ASSERT_TRUE(re);
  // Each piece is whole UTF-8, so any concatenation is valid text. The apostrophe and the
  // contraction endings are separate pieces, which lets both "'re" and broken forms such as "'"
  // before a space arise.
  const char* const pieces[] = {"a", "Z", "\xC3\xA9", "e\xCC\x81", "\xE4\xB8\xAD", "7", "\xC2\xBD", "\xE2\x85\xAB",
                                " ", " ", "  ", "\t", "\n", "\r", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "'",
                                "s", "t", "re", "ve", "ll", "d", "m", "!", ",", "-", "\xF0\x9F\x8D\x95", "_"};
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped before the
    // modulo.
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // 0 to 13 pieces; 0 tests the empty text.
    const int len = static_cast<int>(next() % 14);
    for (int k = 0; k < len; ++k) text += pieces[next() % std::size(pieces)];
    ASSERT_EQ(by_hand(text), by_regex(*re, text)) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace marvolin::tokenizer
