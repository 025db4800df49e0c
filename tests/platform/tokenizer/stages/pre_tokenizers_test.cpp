/*
 * Runs pre-tokenizer stages from table rows, each holding a stage's JSON, an input text and the
 * exact pieces expected. Rows go through run, which builds a new stage per row with
 * pre_tokenize_with and compares only the piece texts. The start-of-text flag on a split is
 * therefore checked indirectly, by whether a Metaspace stage adds its mark. Two checks call
 * make_pre_tokenizer directly: one needs more than one input split, the other expects construction
 * to fail.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/platform/tokenizer/stages/stage_helpers.h"

namespace marvolin::tokenizer {
namespace {

using testing::pre_tokenize_with;
using Pieces = std::vector<std::string>;

// One table row; at_start becomes the flag of the single split the text starts as, so false stands
// for text that does not begin the whole input.
struct Case {
  std::string json;
  std::string input;
  Pieces expected;
  bool at_start = true;
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed JSON
// and input identify the failing row.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(pre_tokenize_with(c.json, c.input, c.at_start), c.expected) << c.json << " / " << c.input;
}

// Neighbouring rows show where similar stages differ: "?!" becomes two pieces under
// BertPreTokenizer but stays one under Whitespace, and the euro sign is not punctuation for
// BertPreTokenizer, so it stays joined to "5". Some literals are broken in two because a hex
// escape swallows every hex digit after it, so "\x94" followed directly by "caf" would be misread.
TEST(PreTokenizers, WordAndPunctuationSplitters) {
  run({
      {R"({"type":"BertPreTokenizer"})", "Hey friend!     How are you?!?",
       {"Hey", "friend", "!", "How", "are", "you", "?", "!", "?"}},
      {R"({"type":"BertPreTokenizer"})", "C++ and \xE2\x80\x94" "caf\xC3\xA9\xE3\x80\x82\xE2\x82\xAC" "5\xE3\x80\x80x",
       {"C", "+", "+", "and", "\xE2\x80\x94", "caf\xC3\xA9", "\xE3\x80\x82", "\xE2\x82\xAC" "5", "x"}},
      {R"({"type":"BertPreTokenizer"})", "   ", {}},
      {R"({"type":"Whitespace"})", "Hey man!", {"Hey", "man", "!"}},
      {R"({"type":"Whitespace"})", "How are you doing?", {"How", "are", "you", "doing", "?"}},
      {R"({"type":"Whitespace"})", "\n", {}},
      {R"({"type":"Whitespace"})", "caf\xC3\xA9\xE2\x80\x94ok?!  x_1", {"caf\xC3\xA9", "\xE2\x80\x94", "ok", "?!", "x_1"}},
      {R"({"type":"WhitespaceSplit"})", "Hey, man, Good?", {"Hey,", "man,", "Good?"}},
      {R"({"type":"WhitespaceSplit"})", "a\xE3\x80\x80" "b\xC2\xA0" "c", {"a", "b", "c"}},
      {R"({"type":"Punctuation","behavior":"Isolated"})", "Hey friend!  How?!", {"Hey friend", "!", "  How", "?", "!"}},
      {R"({"type":"Punctuation","behavior":"Contiguous"})", "Hey friend!  How?!", {"Hey friend", "!", "  How", "?!"}},
      {R"({"type":"Punctuation"})", "a,b", {"a", ",", "b"}},
      {R"({"type":"Digits","individual_digits":false})", "Hey 123 friend!", {"Hey ", "123", " friend!"}},
      {R"({"type":"Digits","individual_digits":true})", "Hey 123 friend!", {"Hey ", "1", "2", "3", " friend!"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"-"})", "the-final--countdown-", {"the", "final", "countdown"}},
      {R"({"type":"CharDelimiterSplit","delimiter":"\u2581"})", "a\xE2\x96\x81" "b", {"a", "b"}},
  });
}

TEST(PreTokenizers, SplitBehaviors) {
  // Both prefixes stop inside the open "behavior" string, so each row finishes the JSON with a
  // value and the closing quote and brace.
  const std::string dash = R"({"type":"Split","pattern":{"String":"-"},"invert":false,"behavior":")";
  // With invert true the regex describes the text to keep, and the gaps between matches, here the
  // spaces, act as delimiters.
  const std::string words = R"({"type":"Split","pattern":{"Regex":"\\w+|[^\\w\\s]+"},"invert":true,"behavior":")";
  // The double dash separates the behaviours. MergedWithPrevious gives "final-" and then a lone
  // "-", since only the first dash has text before it to join, while Contiguous fuses both into
  // "--". In the inverted Contiguous row "doing" and "?" are two matches with no gap between them,
  // so they fuse into "doing?". An empty String pattern cuts between code points, not bytes, which
  // keeps the two-byte last letter whole.
  run({
      {dash + R"(Removed"})", "the-final--countdown", {"the", "final", "countdown"}},
      {dash + R"(Isolated"})", "the-final--countdown", {"the", "-", "final", "-", "-", "countdown"}},
      {dash + R"(MergedWithPrevious"})", "the-final--countdown", {"the-", "final-", "-", "countdown"}},
      {dash + R"(MergedWithNext"})", "the-final--countdown", {"the", "-final", "-", "-countdown"}},
      {dash + R"(Contiguous"})", "the-final--countdown", {"the", "-", "final", "--", "countdown"}},
      {dash + R"(MergedWithNext"})", "-a-", {"-a", "-"}},
      {words + R"(Removed"})", "How are you doing?", {"How", "are", "you", "doing", "?"}},
      {words + R"(Isolated"})", "How are you doing?", {"How", " ", "are", " ", "you", " ", "doing", "?"}},
      {words + R"(MergedWithPrevious"})", "How are you doing?", {"How ", "are ", "you ", "doing", "?"}},
      {words + R"(MergedWithNext"})", "How are you doing?", {"How", " are", " you", " doing", "?"}},
      {words + R"(Contiguous"})", "How are you doing?", {"How", " ", "are", " ", "you", " ", "doing?"}},
      {R"({"type":"Split","pattern":{"String":"Hello"},"behavior":"Removed","invert":true})", "Hello Hello Hello",
       {"Hello", "Hello", "Hello"}},
      {R"({"type":"Split","pattern":{"String":""},"behavior":"Removed","invert":false})", "ab\xC3\xA9",
       {"a", "b", "\xC3\xA9"}},
      {R"({"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"Removed","invert":false})", "", {}},
  });
}

TEST(PreTokenizers, ByteLevel) {
  const std::string no_prefix = R"({"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,"use_regex":true})";
  // use_regex is left out here, and "Hello my" is still cut in two, which pins the default to
  // true.
  const std::string prefix = R"({"type":"ByteLevel","add_prefix_space":true,"trim_offsets":true})";
  // Pieces come out in the byte-level alphabet, where a space is "\xC4\xA0" and a newline
  // "\xC4\x8A". Of the seven spaces before "dear", six form their own piece and the last one joins
  // the word. A text that already starts with a space gets no second prefix, and an empty text
  // yields no piece at all.
  run({
      {no_prefix, "Hello my friend, how is your day going?",
       {"Hello", "\xC4\xA0my", "\xC4\xA0" "friend", ",", "\xC4\xA0how", "\xC4\xA0is", "\xC4\xA0your", "\xC4\xA0" "day",
        "\xC4\xA0going", "?"}},
      {no_prefix, "Hello there\nHello there", {"Hello", "\xC4\xA0there", "\xC4\x8A", "Hello", "\xC4\xA0there"}},
      {no_prefix, "Hello there       dear",
       {"Hello", "\xC4\xA0there", "\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0", "\xC4\xA0" "dear"}},
      {no_prefix, "i\xE2\xAD\xA2j", {"i", "\xC3\xA2\xC5\x83\xC2\xA2", "j"}},
      {no_prefix, "it's 42", {"it", "'s", "\xC4\xA0" "42"}},
      {prefix, "Hello my", {"\xC4\xA0Hello", "\xC4\xA0my"}},
      {prefix, " Hello", {"\xC4\xA0Hello"}},
      // Every split gets the prefix, not only the first one.
      {prefix, "", {}},
      {R"({"type":"ByteLevel","add_prefix_space":false,"use_regex":false})", "Hi you", {"Hi\xC4\xA0you"}},
  });
  // The stage is driven directly here because pre_tokenize_with can only start from one split. The
  // second split has its start flag false and must still gain the prefix.
  auto p = make_pre_tokenizer(nlohmann::json::parse(prefix));
  ASSERT_TRUE(p);
  std::vector<Split> splits{{"a", true}, {"b", false}};
  (*p)->pre_tokenize(splits);
  // ASSERT stops the test before splits[1] is read from a vector that is too short.
  ASSERT_EQ(splits.size(), 2u);
  EXPECT_EQ(splits[1].text, "\xC4\xA0" "b");
}

TEST(PreTokenizers, Metaspace) {
  const std::string always = R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true})";
  const std::string first = R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})";
  const std::string never = R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"never","split":true})";
  // The older key add_prefix_space replaces prepend_scheme: true gives the same pieces as "always"
  // for this input, and false the same as "never".
  const std::string legacy = R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":true})";
  // The UTF-8 bytes of U+2581, which the JSON escape in the definitions decodes to.
  const std::string m = "\xE2\x96\x81";
  // Each space turns into a mark and each mark opens a new piece, so three spaces give two lone
  // marks and then the mark joined to "friend!". " Hey" ends up with one mark, because its own
  // space already supplies it. The rows with a trailing false separate "always", which still
  // prepends, from "first", which does not.
  run({
      {always, "Hey friend!", {m + "Hey", m + "friend!"}},
      {always, "Hey   friend!", {m + "Hey", m, m, m + "friend!"}},
      {always, " Hey", {m + "Hey"}},
      {always, "Hey", {m + "Hey"}, false},
      {first, "Hey you", {m + "Hey", m + "you"}},
      {first, "Hey you", {"Hey", m + "you"}, false},
      {never, "Hey you", {"Hey", m + "you"}},
      {legacy, "Hey you", {m + "Hey", m + "you"}},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":false})", "Hey you", {"Hey", m + "you"}},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":false})", "Hey you",
       {m + "Hey" + m + "you"}},
      {R"({"type":"Metaspace","replacement":"_","prepend_scheme":"always","split":true})", "a b", {"_a", "_b"}},
  });
}

TEST(PreTokenizers, SequenceCarriesTheStartOfTheText) {
  // The stages run in order over the same splits, so Metaspace sees the words and start flags that
  // WhitespaceSplit leaves behind.
  const std::string seq = R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},
      {"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true}]})";
  // Only "hello" begins at the start of the text, so under "first" it alone gets the mark and
  // "world" stays bare.
  run({
      {seq, "hello world", {"\xE2\x96\x81hello", "world"}},
      // After leading spaces are dropped, the first word no longer starts the text.
      {seq, "  hello world", {"hello", "world"}},
      {R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Digits","individual_digits":true}]})",
       "Hey 12", {"Hey", "1", "2"}},
  });
}

TEST(PreTokenizers, BadDefinitionsAreErrors) {
  // message_part is a fragment the error must contain, usually the offending value or key, which
  // leaves the rest of the wording free to change.
  struct Bad {
    const char* json;
    const char* message_part;
  };
  // Every row is well-formed JSON, so the failure has to come from make_pre_tokenizer as a
  // returned error. The rows cover an unknown type nested in a Sequence, a missing type, wrong
  // value types, replacements and delimiters that are not one character, and an add_prefix_space
  // that contradicts prepend_scheme.
  const Bad cases[] = {
      {R"({"type":"Foo"})", "unknown pre-tokenizer type 'Foo'"},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Whitespace"},{"type":"UnicodeScriptz"}]})",
       "unknown pre-tokenizer type 'UnicodeScriptz'"},
      {R"({"add_prefix_space":true})", "type"},
      {R"({"type":"Split","pattern":{"Regex":"[a"},"behavior":"Removed","invert":false})", "[a"},
      {R"({"type":"Split","pattern":{"String":"a"},"behavior":"Dropped","invert":false})", "Dropped"},
      {R"({"type":"Split","pattern":"a","behavior":"Removed","invert":false})", "pattern"},
      {R"({"type":"Metaspace","replacement":"ab","prepend_scheme":"always"})", "replacement"},
      {R"({"type":"Metaspace","replacement":"","prepend_scheme":"always"})", "replacement"},
      {R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"sometimes"})", "sometimes"},
      {R"({"type":"Metaspace","replacement":"\u2581","add_prefix_space":false,"prepend_scheme":"always"})",
       "add_prefix_space"},
      {R"({"type":"CharDelimiterSplit","delimiter":"--"})", "delimiter"},
      {R"({"type":"Punctuation","behavior":"Sideways"})", "Sideways"},
      {R"({"type":"ByteLevel","add_prefix_space":"no"})", "add_prefix_space"},
      {R"({"type":"Sequence","pretokenizers":{}})", "pretokenizers"},
  };
  for (const auto& c : cases) {
    auto p = make_pre_tokenizer(nlohmann::json::parse(c.json));
    // error() may only be read when there is no value, so a definition that builds by mistake ends
    // the test here.
    ASSERT_FALSE(p) << c.json;
    EXPECT_NE(p.error().find(c.message_part), std::string::npos) << c.json << " -> " << p.error();
  }
}

}  // namespace
}  // namespace marvolin::tokenizer
