/*
 * Fixes the Unicode behaviour the tokenizer stages rely on: decoding and encoding UTF-8, character
 * classes, lowercasing, normal forms, grapheme lengths and the byte-level alphabet. Inputs and
 * results are spelled out as bytes or code points, so a composed letter and its decomposed form
 * cannot be confused in the source.
 */
#include "platform/tokenizer/unicode/unicode.h"

#include <gtest/gtest.h>

namespace marvolin::tokenizer::unicode {
namespace {

// The loop has no increment of its own: next_code_point takes i by reference and moves it past
// what it read.
std::u32string decode_all(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

TEST(Utf8, DecodesAndReplacesMalformedBytesOneAtATime) {
  EXPECT_EQ(decode_all("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8D\x95"), (std::u32string{U'a', 0xE9, 0x4E2D, 0x1F355}));
  // Truncated sequence, lone continuation byte, overlong form, encoded surrogate.
  EXPECT_EQ(decode_all("\xE4\xB8"), (std::u32string{0xFFFD, 0xFFFD}));
  EXPECT_EQ(decode_all("\x80z"), (std::u32string{0xFFFD, U'z'}));
  // An overlong "/": neither byte is accepted, so each gives its own U+FFFD.
  EXPECT_EQ(decode_all("\xC0\xAF"), (std::u32string{0xFFFD, 0xFFFD}));
  // The three bytes encode the surrogate U+D800, which UTF-8 forbids, and each one is replaced
  // separately.
  EXPECT_EQ(decode_all("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  std::string round;
  for (char32_t c : {U'a', char32_t(0xE9), char32_t(0x4E2D), char32_t(0x1F355)}) append_utf8(round, c);
  EXPECT_EQ(round, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8D\x95");
}

TEST(CharClasses, FollowTheStageDefinitions) {
  struct Case {
    char32_t c;
    // The flags in each row below follow this order.
    bool whitespace, bert_punct, numeric, control, cjk, word;
  };
  // The classes overlap and do not simply follow the Unicode categories. "$" and "+" count as
  // punctuation while the euro sign (0x20AC) does not, and "_" is both punctuation and a word
  // character. One half (0xBD) is numeric but not a word character, whereas the Roman numeral
  // 0x2160 is both. Of the two zero-width characters, only the joiner 0x200D is a word character.
  const Case cases[] = {
      {U' ', true, false, false, false, false, false},     {U'\t', true, false, false, false, false, false},
      {0x0B, true, false, false, true, false, false},      {0xA0, true, false, false, false, false, false},
      {0x3000, true, false, false, false, false, false},   {0x2028, true, false, false, false, false, false},
      {0x200B, false, false, false, true, false, false},   {0x200D, false, false, false, true, false, true},
      {U'$', false, true, false, false, false, false},     {U'^', false, true, false, false, false, false},
      {U'_', false, true, false, false, false, true},      {0x3002, false, true, false, false, false, false},
      {0x2014, false, true, false, false, false, false},   {U'+', false, true, false, false, false, false},
      {0x20AC, false, false, false, false, false, false},  {U'7', false, false, true, false, false, true},
      {0x00BD, false, false, true, false, false, false},   {0x2160, false, false, true, false, false, true},
      {0x4E2D, false, false, false, false, true, true},    {0x3042, false, false, false, false, false, true},
      {0x20000, false, false, false, false, true, true},   {0xE000, false, false, false, true, false, false},
      {0x301, false, false, false, false, false, true},    {0x24B6, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    // Adds the code point in hex to any failure below, since the expectations alone would not tell
    // which row broke.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << std::uint32_t(c.c));
    EXPECT_EQ(is_whitespace(c.c), c.whitespace);
    EXPECT_EQ(is_bert_punctuation(c.c), c.bert_punct);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_bert_control(c.c), c.control);
    EXPECT_EQ(is_cjk_ideograph(c.c), c.cjk);
    EXPECT_EQ(is_word_char(c.c), c.word);
  }
  // Newline is exempt from the control class, unlike the vertical tab 0x0B in the table.
  EXPECT_FALSE(is_bert_control(U'\n'));
  EXPECT_TRUE(is_nonspacing_mark(0x301));
  EXPECT_FALSE(is_nonspacing_mark(0x903));  // Mc
  // U+0903 is a spacing mark, so the wider mark test accepts it although the nonspacing test above
  // rejects it.
  EXPECT_TRUE(is_mark(0x903));
}

// All results are appended to one string, so their order is checked too; capital sharp s (0x1E9E)
// becomes the single small letter, not "ss".
TEST(Lowercase, MatchesRustCharToLowercase) {
  std::string out;
  for (char32_t c : {U'A', char32_t(0xC9), char32_t(0x3A3), char32_t(0x130), char32_t(0x1E9E), U'z'})
    append_lowercase(out, c);
  // Capital sigma is always small sigma (no final form); dotted capital I gains a combining dot.
  EXPECT_EQ(out, "a\xC3\xA9\xCF\x83i\xCC\x87\xC3\x9Fz");
}

TEST(Normalize, FormsAndAsciiShortcut) {
  EXPECT_EQ(normalize("e\xCC\x81", NormalForm::NFC), "\xC3\xA9");
  EXPECT_EQ(normalize("\xC3\xA9", NormalForm::NFD), "e\xCC\x81");
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalForm::NFKC), "fi");
  EXPECT_EQ(normalize("\xE2\x91\xA0", NormalForm::NFKD), "1");
  // The ligature has only a compatibility mapping, so NFC keeps it while NFKC above expands it to
  // "fi".
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalForm::NFC), "\xEF\xAC\x81");
  EXPECT_EQ(normalize("plain ascii", NormalForm::NFKD), "plain ascii");
}

TEST(Graphemes, ClusterLengths) {
  struct Case {
    std::string text;
    // Length of the first cluster in bytes, not in code points.
    std::size_t first;
  };
  // The joined pair counts 4 + 3 + 4 = 11 bytes, stopping before "!". The four flag indicators
  // take 4 bytes each and pair up, so the first cluster is 8 bytes.
  const Case cases[] = {
      {"ab", 1},
      {"e\xCC\x81x", 3},                                                         // letter + combining acute
      {"\r\nx", 2},                                                              // CR LF stays together
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 8},  // two flags: first is 2 indicators
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9!", 11},                     // man ZWJ woman
      {"\xE4\xB8\xAD\xE6\x96\x87", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(grapheme_length(c.text, 0), c.first) << c.text;
}

TEST(ByteLevel, AlphabetMapsEveryByte) {
  EXPECT_EQ(byte_level_char('A'), "A");
  EXPECT_EQ(byte_level_char(' '), "\xC4\xA0");   // Ġ
  EXPECT_EQ(byte_level_char('\n'), "\xC4\x8A");  // Ċ
  EXPECT_EQ(byte_level_char(0xAD), "\xC5\x83");  // the soft hyphen byte: U+0143
  // A byte can map to the code point of equal value, so 0xE9 becomes U+00E9, which takes two bytes
  // in UTF-8.
  EXPECT_EQ(byte_level_char(0xE9), "\xC3\xA9");
  std::string out;
  // Bytes are mapped one by one regardless of the character they form: three input bytes become
  // three code points, six bytes in all.
  append_byte_level(out, "\xE2\xAD\xA2");
  EXPECT_EQ(out, "\xC3\xA2\xC5\x83\xC2\xA2");  // âŃ¢
}

}  // namespace
}  // namespace marvolin::tokenizer::unicode
