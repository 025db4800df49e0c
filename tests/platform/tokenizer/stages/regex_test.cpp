/*
 * Pins down which byte ranges the regex wrapper and the literal search report, including empty
 * matches, multi-byte text and malformed input. Ranges are half-open, so {4, 7} covers bytes 4 to
 * 6.
 */
#include "platform/tokenizer/regex/regex.h"

#include <thread>

#include <gtest/gtest.h>

namespace marvolin::tokenizer {
namespace {

std::vector<Match> all(const Regex& re, std::string_view text) {
  std::vector<Match> out;
  re.find_all(text, out);
  return out;
}

TEST(Regex, FindsLeftmostNonOverlappingMatches) {
  auto ws = Regex::compile(R"(\s+)");
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ(all(*ws, "   a   b   "), (std::vector<Match>{{0, 3}, {4, 7}, {8, 11}}));
  EXPECT_EQ(all(*ws, "aaa"), std::vector<Match>{});
  EXPECT_EQ(all(*ws, ""), std::vector<Match>{});
  // Multi-byte text: offsets are bytes.
  EXPECT_EQ(all(*ws, "\xF0\x9D\x94\xBE\xF0\x9D\x95\xA0 x"), (std::vector<Match>{{8, 9}}));
}

TEST(Regex, EmptyMatchRightAfterAMatchIsSkipped) {
  auto re = Regex::compile("a*");
  ASSERT_TRUE(re);
  // The run of a's ends at 4, where another empty match would be possible; it touches the previous
  // match and is dropped, while the one at the end of the text stays.
  EXPECT_EQ(all(*re, "baaac"), (std::vector<Match>{{0, 0}, {1, 4}, {5, 5}}));
  auto empty = Regex::compile("");
  ASSERT_TRUE(empty);
  // Empty matches advance by code point, so offset 2, inside the two-byte letter, is missing.
  EXPECT_EQ(all(*empty, "a\xC3\xA9"), (std::vector<Match>{{0, 0}, {1, 1}, {3, 3}}));
}

TEST(Regex, UnicodePropertiesAndLookahead) {
  auto gpt2 = Regex::compile(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  ASSERT_TRUE(gpt2) << gpt2.error();
  // Of the two spaces, the lookahead lets the first match alone as {4, 5}, leaving the second to
  // join "ok" as {5, 8}.
  EXPECT_EQ(all(*gpt2, "it's  ok42!"), (std::vector<Match>{{0, 2}, {2, 4}, {4, 5}, {5, 8}, {8, 10}, {10, 11}}));
}

TEST(Regex, BadPatternIsAnErrorNamingIt) {
  auto re = Regex::compile("(ab");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().find("(ab"), std::string::npos) << re.error();
}

TEST(Regex, MalformedUtf8GivesNoMatches) {
  auto re = Regex::compile("a");
  ASSERT_TRUE(re);
  // One bad byte suppresses all matches, even the valid "a" before it.
  EXPECT_EQ(all(*re, "a\xFF"
                     "a"),
            std::vector<Match>{});
}

TEST(Literal, EveryOccurrenceAndTheEmptyLiteral) {
  std::vector<Match> out;
  find_literal("aabbab", "ab", out);
  EXPECT_EQ(out, (std::vector<Match>{{1, 3}, {4, 6}}));
  out.clear();
  // Matches do not overlap: the search resumes at 2, so {1, 3} is not reported.
  find_literal("aaaa", "aa", out);
  EXPECT_EQ(out, (std::vector<Match>{{0, 2}, {2, 4}}));
  out.clear();
  find_literal("a\xC3\xA9", "", out);
  EXPECT_EQ(out, (std::vector<Match>{{0, 0}, {1, 1}, {3, 3}}));
}

}  // namespace
}  // namespace marvolin::tokenizer
