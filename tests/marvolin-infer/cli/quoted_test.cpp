#include <gtest/gtest.h>

#include <string>

#include "marvolin-infer/src/cli/quoted.h"

namespace marvolin::infer::cli {
namespace {

TEST(Quoted, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"--foo", R"("--foo")"},
      {"a b", R"("a b")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"'", R"("'")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                   // NEL, a C1 control
      {"\xC2\xA0", R"("\u{a0}")"},                   // no-break space (Zs)
      {"\xE3\x80\x80", R"("\u{3000}")"},             // ideographic space (Zs)
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF", R"("\u{ad}\u{200b}\u{feff}")"},  // Cf
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use
      {"\xF3\xB0\x80\x80", R"("\u{f0000}")"},        // private use, plane 15
      {"\xCD\xB8", R"("\u{378}")"},                 // unassigned (Cn)
      {"\xEF\xBF\xBF", R"("\u{ffff}")"},             // noncharacter (Cn)
      {"e\xCC\x81", R"("e\u{301}")"},               // combining acute (Mn)
      {"\xE2\x83\x9D", R"("\u{20dd}")"},             // enclosing circle (Me)
      {"\xE0\xA4\x95\xE0\xA4\xBE", "\"\xE0\xA4\x95\xE0\xA4\xBE\""},  // spacing mark (Mc) stays
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      // Bytes that are not well-formed UTF-8, one escape each.
      {"a\xFF" "b", R"("a\x{ff}b")"},
      {"\x80", R"("\x{80}")"},
      {"\xC3", R"("\x{c3}")"},                       // truncated at the end
      {"\xC3(", R"("\x{c3}(")"},
      {"\xE2\x82", R"("\x{e2}\x{82}")"},
      {"\xC0\xAF", R"("\x{c0}\x{af}")"},             // overlong '/'
      {"\xE0\x80\xAF", R"("\x{e0}\x{80}\x{af}")"},   // overlong
      {"\xED\xA0\x80", R"("\x{ed}\x{a0}\x{80}")"},   // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\x{f4}\x{90}\x{80}\x{80}")"},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", R"("\x{f8}\x{88}\x{80}\x{80}\x{80}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text), c.expected) << c.expected;
    EXPECT_EQ(quoted(std::string_view(c.text)), c.expected);
  }
}

TEST(Quoted, ValidUtf8) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \xF4\x8F\xBF\xBF \xEF\xBF\xBF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("ok\xC3"));
}

}  // namespace
}  // namespace marvolin::infer::cli
