// The one UTF-8 check: every rule of Unicode's table 3-7 at its boundary, and the decoded
// code point and length that the command line's quoting and the tokenizer rely on.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/common/utf8.h"

namespace marvolin::utf8 {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodesEveryWellFormedLengthAtItsBoundaries) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      {"\x00"sv, 0x00, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},          // last before the surrogates
      {"\xEE\x80\x80", 0xE000, 3},          // first after them
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // the replacement character itself is valid
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9tail", 0xE9, 2},            // only the first character is decoded
  };
  for (const auto& c : cases) {
    const auto d = decode(c.bytes);
    EXPECT_EQ(d.code_point, c.code_point) << testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(d.length, c.length) << testing::PrintToString(std::string(c.bytes));
    EXPECT_TRUE(valid(c.bytes.substr(0, c.length)));
  }
}

TEST(Utf8, RefusesEveryIllFormedSequence) {
  struct Case {
    const char* name;
    std::string_view bytes;
  } cases[] = {
      {"empty text decodes to nothing", ""},
      {"lone continuation byte", "\x80"},
      {"overlong 2-byte (C0)", "\xC0\x80"},
      {"overlong 2-byte (C1)", "\xC1\xBF"},
      {"overlong 3-byte", "\xE0\x9F\xBF"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte FF", "\xFF"},
      {"truncated 2-byte", "\xC3"},
      {"truncated 3-byte", "\xE2\x82"},
      {"truncated 4-byte", "\xF0\x9F\x98"},
      {"second byte not a continuation", "\xC3("},
      {"third byte not a continuation", "\xE2\x82("},
      {"fourth byte not a continuation", "\xF0\x9F\x98("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes).length, 0u) << c.name;
    if (!c.bytes.empty()) {
      EXPECT_FALSE(valid(c.bytes)) << c.name;
      // A bad sequence anywhere spoils the whole text, also after valid characters.
      EXPECT_FALSE(valid("ok \xC3\xA9 " + std::string(c.bytes))) << c.name;
      EXPECT_FALSE(valid(std::string(c.bytes) + " ok")) << c.name;
    }
  }
}

TEST(Utf8, ValidTexts) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("plain ASCII with a \0 inside"sv));
  EXPECT_TRUE(valid("na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
}

TEST(Utf8, ByteHelpersOnValidText) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(count_chars(text), 4u);
  EXPECT_EQ(last_char_len(text), 4u);
  EXPECT_EQ(last_char_len(text.substr(0, 3)), 2u);
  EXPECT_EQ(char_len(static_cast<unsigned char>(text[0])), 1u);
  EXPECT_EQ(char_len(static_cast<unsigned char>(text[1])), 2u);
  EXPECT_EQ(char_len(static_cast<unsigned char>(text[3])), 3u);
  EXPECT_EQ(char_len(static_cast<unsigned char>(text[6])), 4u);
}

}  // namespace
}  // namespace marvolin::utf8
