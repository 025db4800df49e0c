/*
 * Checks the path from base64 text to a character map and on to normalised text. Small hand-made
 * blobs exercise the loader and lookups with damaged data, while a map taken from a real tokenizer
 * file checks actual replacements. A loaded map is moved into a PrecompiledNormalizer, so direct
 * lookups on it have to come first.
 */
#include "platform/tokenizer/normalizers/precompiled.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fixtures.h"

namespace marvolin::tokenizer {
namespace {

TEST(Base64, StrictStandardDecoding) {
  EXPECT_EQ(*decode_base64("aGVsbG8="), "hello");
  EXPECT_EQ(*decode_base64("aGk="), "hi");
  EXPECT_EQ(*decode_base64("aGV5"), "hey");
  EXPECT_EQ(*decode_base64(""), "");
  // In order: missing padding, a character outside the alphabet, padding inside a group, data
  // after padding, non-zero leftover bits, data after padding again, and one character, too few
  // bits for a byte. For the leftover bits, "aGk=" is valid because k is 36 and its low two bits
  // are zero, while l is 37.
  for (const char* bad : {"aGVsbG8", "aGVs!G8=", "aG=k", "aGk=aGk=", "aGl=", "aGVsbA=a", "a==="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(PrecompiledCharsmap, MalformedBlobsAreLoadErrors) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes, which a plain C string would cut at. Two bytes are
  // too few for the four-byte length that starts a blob.
  EXPECT_FALSE(PrecompiledCharsmap::from_bytes("\x01\x00"s));
  // The little-endian length says 16, but only four bytes follow it.
  EXPECT_FALSE(PrecompiledCharsmap::from_bytes("\x10\x00\x00\x00\x00\x00\x00\x00"s));  // trie longer than data
  EXPECT_FALSE(PrecompiledCharsmap::from_bytes("\x00\x00\x00\x00\xFF\xFE"s));          // replacements not UTF-8
  EXPECT_FALSE(PrecompiledCharsmap::from_base64("not base64"));
  // A trie length of zero is accepted and gives a map that finds nothing.
  auto empty_trie = PrecompiledCharsmap::from_bytes("\x00\x00\x00\x00"s);
  ASSERT_TRUE(empty_trie);
  EXPECT_FALSE(empty_trie->transform("a"));
}

TEST(PrecompiledCharsmap, GarbageTrieNeverReadsOutOfBounds) {
  // Units whose offsets point far outside the array: lookups find nothing.
  std::string blob("\x08\x00\x00\x00", 4);
  blob += std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);
  // These bytes are the replacement text after the eight trie bytes; being valid UTF-8, they let
  // the blob load so that the lookups get exercised.
  blob += "xyz";
  auto map = PrecompiledCharsmap::from_bytes(blob);
  ASSERT_TRUE(map);
  for (std::string_view probe : {"a", "\xFF", "xyz", "\xE4\xB8\xAD"}) EXPECT_FALSE(map->transform(probe));
  PrecompiledNormalizer n(std::move(*map));
  EXPECT_EQ(n.normalize("abc \xE4\xB8\xAD"), "abc \xE4\xB8\xAD");
}

class CamembertCharsmap : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = marvolin::testing::fixture("tokenizers/sentence-camembert-base/tokenizer.json");
    if (!path) FIXTURE_ABSENT("fixture tokenizers/sentence-camembert-base");
    std::ifstream in(*path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str());
    // The reference points into j, so j has to stay alive until the map is built.
    const auto& charsmap = j["normalizer"]["normalizers"][0]["precompiled_charsmap"].get_ref<const std::string&>();
    auto map = PrecompiledCharsmap::from_base64(charsmap);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so normalizer_ is not
    // dereferenced while null.
    ASSERT_TRUE(map) << map.error();
    normalizer_ = std::make_unique<PrecompiledNormalizer>(std::move(*map));
  }
  std::unique_ptr<PrecompiledNormalizer> normalizer_;
};

TEST_F(CamembertCharsmap, NfkcLikeMappings) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\xEF\xBD\x88\xEF\xBD\x85\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x8F", "hello"},  // full-width letters
      {"\xEF\xBC\x91\xEF\xBC\x92", "12"},                                          // full-width digits
      {"\xEF\xAC\x81", "fi"},                                                      // ligature
      {"\xE2\x91\xA0", "1"},                                                       // circled digit
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"cafe\xCC\x81", "caf\xC3\xA9"},  // composed
  };
  for (const auto& c : cases) EXPECT_EQ(normalizer_->normalize(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace marvolin::tokenizer
