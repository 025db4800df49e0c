/*
 * Computes the digest that a blob id stands for, piece by piece through OpenSSL. start() picks the
 * hash from the id's length and, for a git id, feeds the size header first; update() takes the
 * content in order, and finish() closes the digest and returns it as text. digest_file() takes a
 * file through those three steps. Comparing the outcome with the id is left to the caller, for
 * which same_hex_id() is here.
 */
#include "platform/hub/blob_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace marvolin::hub {
namespace {

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

struct BlobDigest::Impl {
  std::unique_ptr<EVP_MD_CTX, CtxDeleter> ctx;
  bool sha256 = true;
  bool finished = false;
};

BlobDigest::BlobDigest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying or replacing the unique_ptr needs the full Impl, which the
// header only declares.
BlobDigest::BlobDigest(BlobDigest&&) noexcept = default;
BlobDigest& BlobDigest::operator=(BlobDigest&&) noexcept = default;
BlobDigest::~BlobDigest() = default;

Result<BlobDigest> BlobDigest::start(std::string_view etag, std::uint64_t size) {
  auto impl = std::make_unique<Impl>();
  if (etag.size() == 64) {
    impl->sha256 = true;
  } else if (etag.size() == 40) {
    impl->sha256 = false;
  } else {
    return error("no content digest is known for an id of " + std::to_string(etag.size()) + " digits");
  }
  impl->ctx.reset(EVP_MD_CTX_new());
  if (!impl->ctx || EVP_DigestInit_ex(impl->ctx.get(), impl->sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1) {
    return error("cannot start a content digest");
  }
  BlobDigest d(std::move(impl));
  if (!d.impl_->sha256) {
    // git hashes the header with its terminating NUL.
    const std::string header = "blob " + std::to_string(size);
    // For size 5 this feeds 7 bytes: the six of "blob 5" and the NUL that c_str() guarantees
    // behind them.
    if (auto ok = d.update(std::string_view(header.c_str(), header.size() + 1)); !ok) return error(ok.error());
  }
  return d;
}

Status BlobDigest::update(std::string_view data) {
  if (impl_->finished) return error("content digest already finished");
  // An empty view may carry a null pointer, so it never reaches OpenSSL.
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    return error("content digest failed");
  }
  return {};
}

Result<std::string> BlobDigest::finish() {
  if (impl_->finished) return error("content digest already finished");
  // Set before the final call, so a failed finish ends the digest as well.
  impl_->finished = true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), md, &n) != 1) return error("content digest failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Any length but 64 gets the git name, so the answer fits only ids that start() accepts.
const char* digest_kind(std::string_view etag) { return etag.size() == 64 ? "sha256" : "git blob sha1"; }

Result<std::string> digest_file(const std::filesystem::path& file, std::string_view etag, std::uint64_t size) {
  auto digest = BlobDigest::start(etag, size);
  if (!digest) return error(digest.error());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error("cannot open " + file.string() + ": " + std::strerror(errno));
  std::vector<char> buf(1 << 20);
  std::uint64_t done = 0;
  std::string failure;
  // Reading stops at size even if the file is longer, and size 0 yields the digest of empty
  // content.
  while (done < size) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), size - done));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes, which must fail and not give the digest of
    // shorter content. Failures leave by break, so that the one close() below serves them too.
    if (n <= 0) {
      failure = "cannot read " + file.string() + ": " + (n < 0 ? std::strerror(errno) : "shorter than expected");
      break;
    }
    if (auto ok = digest->update(std::string_view(buf.data(), static_cast<size_t>(n))); !ok) {
      failure = ok.error();
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (!failure.empty()) return error(failure);
  return digest->finish();
}

bool same_hex_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace marvolin::hub
