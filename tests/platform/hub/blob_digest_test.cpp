/*
 * Checks the digest that names a blob by its content: fed whole, byte by byte and from a file, it
 * must give the same known answer. The length of the etag passed to start() picks the scheme, 64
 * hex digits for SHA-256 and 40 for the git blob id. The size is given before any content, because
 * git hashes a header holding that size ahead of the bytes. Failures come back as results with an
 * error text, which the refusal tests read.
 */
#include "platform/hub/blob_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/hub/test_tree.h"

namespace {

using marvolin::hub::BlobDigest;
using marvolin::hub::digest_file;

struct Vector {
  const char* name;
  std::string content;
  size_t etag_digits;  // picks the scheme
  std::string expected;
};

// Known answers: NIST's "abc", and ids git itself gives (git hash-object).
const std::vector<Vector> kVectors = {
    {"sha256 of nothing", "", 64, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256 of abc", "abc", 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"git blob of nothing", "", 40, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
    {"git blob of a line", "hello world\n", 40, "3b18e512dba79e4c8300dd08aeb37f8e728b8dad"},
};

TEST(BlobDigest, KnownAnswersWholeInPiecesAndFromAFile) {
  marvolin::testing::TempDir tmp;
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    // The etag counts by its length here. It differs from the expected digest and finish() must
    // still succeed, so comparing the two is left to the caller.
    const std::string etag(v.etag_digits, '0');
    auto whole = BlobDigest::start(etag, v.content.size());
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE(whole->update(v.content));
    auto hex = whole->finish();
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(*hex, v.expected);

    auto pieces = BlobDigest::start(etag, v.content.size());
    ASSERT_TRUE(pieces);
    for (char c : v.content) ASSERT_TRUE(pieces->update(std::string_view(&c, 1)));
    EXPECT_EQ(pieces->finish().value_or("failed"), v.expected);

    // A file longer than the size asked for: only its first `size` bytes count.
    const auto file = tmp.path() / "blob";
    marvolin::testing::write_file(file, v.content + "trailing");
    auto from_file = digest_file(file, etag, v.content.size());
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(*from_file, v.expected);
  }
}

TEST(BlobDigest, RefusesWhatItCannotDigest) {
  marvolin::testing::TempDir tmp;
  // 32 digits fit neither scheme, so start() itself fails.
  EXPECT_FALSE(BlobDigest::start(std::string(32, 'a'), 0));
  auto shorter = digest_file(tmp.path() / "absent", std::string(64, 'a'), 1);
  ASSERT_FALSE(shorter);
  EXPECT_NE(shorter.error().find("cannot open"), std::string::npos) << shorter.error();
  marvolin::testing::write_file(tmp.path() / "short", "abc");
  auto truncated = digest_file(tmp.path() / "short", std::string(64, 'a'), 10);
  ASSERT_FALSE(truncated);
  EXPECT_NE(truncated.error().find("shorter than expected"), std::string::npos) << truncated.error();
  // Even with no content, finish() ends the digest: a later update() or second finish() must fail.
  auto d = BlobDigest::start(std::string(64, 'a'), 0);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->finish());
  EXPECT_FALSE(d->update("late"));
  EXPECT_FALSE(d->finish());
}

TEST(BlobDigest, HexIdsCompareWithoutLetterCase) {
  EXPECT_TRUE(marvolin::hub::same_hex_id("ABCdef01", "abcDEF01"));
  EXPECT_FALSE(marvolin::hub::same_hex_id("abcdef01", "abcdef02"));
  EXPECT_FALSE(marvolin::hub::same_hex_id("abcdef01", "abcdef0"));
}

}  // namespace
