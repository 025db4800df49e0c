#pragma once
// The Hub names every blob by its content: a 64-digit id is the SHA-256 of the file, a 40-digit id
// the git blob id (SHA-1 over "blob <size>\0" and the content). This checks content against such
// an id; the digests are OpenSSL's, only the naming scheme is ours.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/result.h"

namespace marvolin::hub {

class BlobDigest {
 public:
  // size: the content's full size; the git blob id needs it before the first byte.
  static Result<BlobDigest> start(std::string_view etag, std::uint64_t size);
  BlobDigest(BlobDigest&&) noexcept;
  BlobDigest& operator=(BlobDigest&&) noexcept;
  ~BlobDigest();

  Status update(std::string_view data);
  // Lower-case hexadecimal digest of everything passed to update(); ends the digest.
  Result<std::string> finish();

 private:
  struct Impl;
  explicit BlobDigest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Digest of the file's first `size` bytes under the scheme the etag names.
Result<std::string> digest_file(const std::filesystem::path& file, std::string_view etag, std::uint64_t size);

// How the etag names its content, for messages: "sha256" or "git blob sha1".
const char* digest_kind(std::string_view etag);

// Whether two hexadecimal ids are the same, ignoring letter case.
bool same_hex_id(std::string_view a, std::string_view b);

}  // namespace marvolin::hub
