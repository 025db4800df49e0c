/*
 * Finds a repository file in a local cache and fetches it from the Hub when it is absent.
 * Impl::get() drives the work: it checks the names, looks in the snapshot, asks resolve() for the
 * commit and etag, and has download() fill the blob under a file lock. The snapshot link comes
 * next and the ref last, so each step names only what is already in place. ContentCheck digests
 * the body as HttpSession stores it, and a blob gets its final name only once size and digest
 * agree. All requests of a client share one session.
 */
#include "platform/hub/hub_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/hub/blob_digest.h"
#include "platform/hub/http.h"

namespace fs = std::filesystem;

namespace marvolin::hub {
namespace {

// Compared with a hop counter that starts at 0, so ten redirects are followed and the eleventh is
// an error.
constexpr int kMaxRedirects = 10;

// Returns its own copy, so the result may outlive the text passed in. Text of blanks only gives an
// empty string, which callers must expect.
std::string trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// A variable set to the empty string counts as unset, so callers fall through to their next
// choice.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Gives nullopt when the file cannot be opened or reading breaks off. An empty file gives an empty
// string: inserting nothing sets failbit on ss, not on the input stream that is tested.
std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool is_hex(std::string_view s) {
  for (char c : s) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
    // bytes above 0x7f.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // Empty text is not hexadecimal, although the loop finds nothing wrong with it.
  return !s.empty();
}

bool is_commit_id(std::string_view s) { return s.size() == 40 && is_hex(s); }

// Network text shown in an error: printable ASCII kept, the rest escaped, length bounded.
std::string shown(std::string_view s) {
  std::string out = "\"";
  size_t n = 0;
  for (unsigned char c : s) {
    // The limit counts input bytes, not output. Each byte grows to at most four characters (\x0a
    // for a newline), so the result stays under about 330.
    if (++n > 80) {
      out += "...";
      break;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Repository ids, revisions and file names become path parts in the cache: only plain relative
// paths are accepted.
Status check_path_text(const char* what, std::string_view text) {
  auto bad = [&](const char* why) { return error(std::string("invalid ") + what + " " + shown(text) + ": " + why); };
  if (text.empty()) return bad("empty");
  if (text.front() == '/') return bad("an absolute path");
  for (unsigned char c : text) {
    // A backslash separates path parts on some systems, so the check on '/' below would not see
    // the parts it divides.
    if (c == '\\') return bad("contains a backslash");
    if (c < 0x20 || c == 0x7f) return bad("contains a control character");
  }
  // Walks the parts between slashes. "a//b" fails on the empty middle part, and "a/" fails too:
  // start then equals the text's size and the last part is empty.
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    std::string_view part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty()) return bad("contains an empty part");
    if (part == "." || part == "..") return bad("contains a '.' or '..' part");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Escapes each byte outside the URI unreserved set, so UTF-8 text is encoded byte by byte. A space
// (0x20) takes hex[2] and hex[0] and becomes "%20". With keep_slash false a '/' becomes "%2F" and
// the text stays one path segment.
std::string percent_encode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Looks through symbolic links, so a snapshot link whose blob is gone counts as missing and is
// fetched again. An error during the lookup counts as missing too.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The process id separates processes and the atomic counter separates calls and threads within
// one, so two writers of the same target don't share a temporary name.
std::string unique_suffix() {
  static std::atomic<unsigned> counter{0};
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

Status io_error(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return error("cannot " + what + " " + p.string() + ": " + ec.message());
}

Status make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return io_error("create", p, ec);
  return {};
}

// Replaces target's content atomically, so a reader never sees half a file.
Status write_file_atomically(const fs::path& target, const std::string& content) {
  // The temporary file sits beside the target because rename replaces atomically only within one
  // file system.
  fs::path tmp = target;
  tmp += unique_suffix();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed before the test so that a failure in the final flush, such as a full disk, is seen
    // before the rename.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return io_error("write", target, ec);
  }
  return {};
}

Status link_atomically(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  // A link that already has this target is left alone. symlink_status looks at the link itself, so
  // this also works while the target doesn't exist.
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target && !ec) return {};
  fs::path tmp = link;
  tmp += unique_suffix();
  // A symbolic link can't be created over an existing name. Making it under a temporary name and
  // renaming it replaces an old link with no moment when the name is absent.
  fs::create_symlink(target, tmp, ec);
  if (ec) return io_error("create the link", tmp, ec);
  fs::rename(tmp, link, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return io_error("create the link", link, ec);
  }
  return {};
}

// An exclusive flock held for its lifetime: one process downloads a blob, others wait for it.
class FileLock {
 public:
  static Result<FileLock> acquire(const fs::path& p) {
    // The lock belongs to the open file description, so O_CLOEXEC keeps a program started
    // meanwhile from inheriting it and holding the lock on. The lock file stays after release;
    // deleting it would let a waiter and a newcomer lock two different files under one name.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return error("cannot open the lock " + p.string() + ": " + std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      int e = errno;
      ::close(fd);
      return error("cannot lock " + p.string() + ": " + std::strerror(e));
    }
    return FileLock(fd);
  }
  // The source is left with -1, so its destructor doesn't close the descriptor and drop the lock
  // early.
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Closes a descriptor at scope end, on each return path. It accepts a negative value from a failed
// open, so the caller must test get() before use.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Decimal units: 1500000 bytes print as "1.5 MB" and 999 as "1.0 kB", the smallest unit used.
std::string human_size(std::uint64_t bytes) {
  char buf[32];
  const double b = static_cast<double>(bytes);
  if (bytes >= 1000000000ULL)
    std::snprintf(buf, sizeof buf, "%.2f GB", b / 1e9);
  else if (bytes >= 1000000ULL)
    std::snprintf(buf, sizeof buf, "%.1f MB", b / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.1f kB", b / 1e3);
  return buf;
}

// One line on standard error, redrawn at most a few times a second.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)) {}
  void update(std::uint64_t done, std::uint64_t total, bool force = false) {
    auto now = std::chrono::steady_clock::now();
    // force skips the time limit, so the final state is drawn even right after another redraw.
    if (!force && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    drawn_ = true;
    // The carriage return moves back to the start of the line, so each redraw covers the one
    // before it.
    std::string line = "\r" + label_ + " ";
    if (total > 0) {
      const int width = 30;
      // 50 of 200 bytes gives 7.5, cut to 7 of 30 cells. The clamp below is needed because with
      // done above total, width - filled would be negative and turn into a huge string length.
      int filled = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * width);
      if (filled > width) filled = width;
      line += "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] ";
      line += std::to_string(done * 100 / total) + "% " + human_size(done) + " / " + human_size(total);
    } else {
      line += human_size(done);
    }
    std::fputs(line.c_str(), stderr);
  }
  void finish() {
    // Ends the redrawn line so later output starts on its own; nothing is printed if no bar was
    // drawn.
    if (drawn_) std::fputc('\n', stderr);
  }

 private:
  std::string label_;
  std::chrono::steady_clock::time_point last_{};
  bool drawn_ = false;
};

// Digests the download as it is stored, from the file's first byte on, so the content is read
// only once. A write anywhere else than where the digest stands (the file emptied, a server
// answering another range) drops the running digest; the file is then read again at the end.
class ContentCheck {
 public:
  ContentCheck(std::string etag, std::optional<std::uint64_t> size) : etag_(std::move(etag)), size_(size) { restart(); }

  // Starts over, for a file that was emptied.
  void restart() {
    covered_ = 0;
    digest_.reset();
    // The git blob id needs the size before the first byte.
    if (etag_.size() == 64 || size_) {
      // A 64-character etag can be started without a size, and 0 is passed then. A 40-character
      // etag with no known size leaves digest_ empty, and finish() reads the file instead.
      if (auto d = BlobDigest::start(etag_, size_.value_or(0))) digest_.emplace(std::move(*d));
    }
  }

  // Takes in the first `have` bytes already in the file (a resumed download).
  void absorb_existing(int fd, std::uint64_t have) {
    std::vector<char> buf(1 << 20);
    while (digest_ && covered_ < have) {
      const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), have - covered_));
      ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(covered_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        digest_.reset();  // read again at the end, where a failure is reported
        return;
      }
      stored(covered_, std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }

  void stored(std::uint64_t offset, std::string_view data) {
    // A write at offset 0 begins the file anew, as when a ranged request is answered with 200. If
    // covered_ was 500, those bytes are overwritten and must leave the digest. The ordinary first
    // piece finds covered_ at 0 and a fresh digest, so nothing is restarted.
    if (offset == 0 && (covered_ != 0 || !digest_)) restart();
    if (!digest_) return;
    // The digest can only move forward without gaps: with covered_ at 500, a piece at 400 or 600
    // can't be added, and the digest is dropped.
    if (offset != covered_ || !digest_->update(data)) {
      digest_.reset();
      return;
    }
    covered_ += data.size();
  }

  // The digest of the file's first `size` bytes.
  Result<std::string> finish(const fs::path& file, std::uint64_t size) {
    // The running digest counts only if it covers the whole file. If it stands at 60 of 100 bytes,
    // or was dropped, the file itself is read.
    if (digest_ && covered_ == size) {
      if (auto hex = digest_->finish()) return hex;
    }
    return digest_file(file, etag_, size);
  }

 private:
  std::string etag_;
  std::optional<std::uint64_t> size_;
  std::optional<BlobDigest> digest_;
  // Bytes taken in so far, counted from offset 0, and thus the only offset at which the next piece
  // may start. It has no meaning while digest_ is empty.
  std::uint64_t covered_ = 0;
};

// What resolve() learned about a file. commit and etag have been checked as hexadecimal by the
// time it is returned; size is empty when no usable length was announced, and download() then
// skips the size check.
struct FileMeta {
  std::string commit;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::string download_url;  // where the content is fetched from
};

// Turns W/"abc" and "abc" in quotes into plain abc, so the value can serve as a file name and be
// compared with a digest.
std::string strip_etag(std::string v) {
  if (v.rfind("W/", 0) == 0) v.erase(0, 2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Takes the pointer header() returns, null for an absent header. The limit of 19 digits makes
// overflow impossible: the largest such number is just under 10^19, and 64 bits hold about 1.8 *
// 10^19.
std::optional<std::uint64_t> parse_size(const std::string* v) {
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

ClientConfig ClientConfig::from_env() {
  ClientConfig c;
  if (const char* e = env("HF_ENDPOINT")) c.endpoint = e;
  fs::path hf_home;
  if (const char* h = env("HF_HOME")) {
    hf_home = h;
  } else if (const char* x = env("XDG_CACHE_HOME")) {
    hf_home = fs::path(x) / "huggingface";
  } else if (const char* home = env("HOME")) {
    hf_home = fs::path(home) / ".cache" / "huggingface";
  }
  if (const char* t = env("HF_TOKEN")) {
    // HF_TOKEN wins over the token file even when it holds only blanks: it is trimmed to nothing,
    // reset below, and the file is not read.
    c.token = trim_ascii(t);
  } else {
    fs::path token_file = env("HF_TOKEN_PATH") ? fs::path(env("HF_TOKEN_PATH")) : hf_home / "token";
    // Without this test an empty hf_home would make the path plain "token", read from the current
    // directory.
    if (!hf_home.empty() || env("HF_TOKEN_PATH")) {
      if (auto text = read_small_file(token_file)) c.token = trim_ascii(*text);
    }
  }
  if (c.token && c.token->empty()) c.token.reset();
  if (const char* cache = env("HF_HUB_CACHE")) {
    c.cache_dir = cache;
  } else if (!hf_home.empty()) {
    // With no variable to derive it from, cache_dir stays empty, which Client::build() refuses.
    c.cache_dir = hf_home / "hub";
  }
  c.progress = ::isatty(STDERR_FILENO) == 1;
  return c;
}

// The state behind Client. build() fills the members by position, so their order matters. session
// is mutable because get() is const yet each request uses the curl handle, and one handle must not
// be used by two threads at once.
struct Client::Impl {
  ClientConfig config;
  Origin endpoint_origin;
  mutable HttpSession session;

  std::vector<std::string> headers_for(const std::string& url) const {
    // Asks for the bytes uncompressed, so that lengths, range offsets and digests refer to the
    // file itself.
    std::vector<std::string> h = {"Accept-Encoding: identity"};
    // The token goes only to the endpoint's own scheme, host and port, never along a redirect
    // to a storage host.
    auto o = origin_of(url);
    if (config.token && o && *o == endpoint_origin) h.push_back("Authorization: Bearer " + *config.token);
    return h;
  }

  // Called anew for each hop, so the choice to send the token is made again for each URL.
  HttpRequest request(const std::string& url) const {
    HttpRequest r;
    r.url = url;
    r.headers = headers_for(url);
    r.connect_timeout_s = config.connect_timeout_s;
    r.stall_timeout_s = config.stall_timeout_s;
    return r;
  }

  static std::string http_error(const HttpResponse& resp, const std::string& url) {
    std::string text = "HTTP " + std::to_string(resp.status) + " for " + url_for_display(url);
    // The message comes from the network, so it is escaped and shortened before it is shown.
    if (const std::string* msg = resp.header("x-error-message")) text += ": " + shown(*msg);
    return text;
  }

  static Status redirect_target_ok(const std::string& from, const std::string& to) {
    auto o = origin_of(to);
    if (!o || (o->scheme != "http" && o->scheme != "https")) {
      return error("refused redirect from " + url_for_display(from) + " to " + shown(url_for_display(to)));
    }
    return {};
  }

  // Asks the Hub which commit and blob the file is at; relative redirects (a renamed repository)
  // are followed, a redirect to a storage host is not: its headers carry what we need.
  Result<FileMeta> resolve(const std::string& resolve_url) const {
    std::string url = resolve_url;
    HttpResponse resp;
    for (int hop = 0;; ++hop) {
      HttpRequest req = request(url);
      req.head = true;
      auto r = session.perform(req);
      if (!r) return error("request to " + url_for_display(url) + " failed: " + r.error());
      resp = std::move(*r);
      const std::string* location = resp.header("location");
      // "/org/name" stays on the same host and is followed. "//host/name" also starts with a slash
      // but names another host, so it is not counted as relative.
      bool relative = location && !location->empty() && location->front() == '/' && location->rfind("//", 0) != 0;
      if (resp.status >= 300 && resp.status < 400 && relative && !resp.redirect_url.empty()) {
        if (hop >= kMaxRedirects) return error("too many redirects for " + url_for_display(resolve_url));
        url = resp.redirect_url;
        continue;
      }
      break;
    }
    // A redirect still standing here was not relative, or had no usable target. It is accepted as
    // an answer because its headers are read below.
    const bool redirected = resp.status >= 300 && resp.status < 400;
    if (!(resp.status >= 200 && resp.status < 300) && !redirected) return error(http_error(resp, url));

    FileMeta meta;
    const std::string* commit = resp.header("x-repo-commit");
    const std::string* etag = resp.header("x-linked-etag");
    if (!etag) etag = resp.header("etag");
    const std::string shown_url = url_for_display(url);
    if (!commit) return error("no commit id (X-Repo-Commit) in the answer for " + shown_url);
    if (!etag) return error("no ETag in the answer for " + shown_url);
    meta.commit = *commit;
    meta.etag = strip_etag(*etag);
    // Both become path parts in the cache: anything but a plain hexadecimal id is refused.
    if (!is_commit_id(meta.commit)) {
      return error("refused commit id " + shown(meta.commit) + " from " + shown_url + ": not 40 hexadecimal digits");
    }
    if (!((meta.etag.size() == 40 || meta.etag.size() == 64) && is_hex(meta.etag))) {
      return error("refused ETag " + shown(meta.etag) + " from " + shown_url + ": not 40 or 64 hexadecimal digits");
    }
    meta.size = parse_size(resp.header("x-linked-size"));
    // The Content-Length of a redirect describes the redirect's own body, so it is used only for a
    // direct answer.
    if (!meta.size && !redirected) meta.size = parse_size(resp.header("content-length"));
    meta.download_url = redirected && !resp.redirect_url.empty() ? resp.redirect_url : url;
    if (redirected) {
      if (auto ok = redirect_target_ok(url, meta.download_url); !ok) return error(ok.error());
    }
    return meta;
  }

  // Fetches into <blob>.incomplete (resuming what an earlier attempt left), checks the announced
  // size and that the content is what the etag names, then renames to <blob>.
  Status download(const FileMeta& meta, const fs::path& blob, const std::string& label) const {
    fs::path partial = blob;
    partial += ".incomplete";
    Fd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return error("cannot open " + partial.string() + ": " + std::strerror(errno));
    auto file_size = [&]() -> std::uint64_t {
      struct stat st {};
      return ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    std::uint64_t have = file_size();
    // More bytes than the whole file should have can't be the start of it, so the leftover is
    // emptied.
    if (meta.size && have > *meta.size) {
      if (::ftruncate(fd.get(), 0) != 0) return error("cannot truncate " + partial.string());
      have = 0;
    }
    ContentCheck check(meta.etag, meta.size);
    check.absorb_existing(fd.get(), have);
    // A leftover of full size needs no request and goes straight to the checks. An empty file is
    // excluded by have > 0 and is requested as usual.
    const bool already_complete = meta.size && have == *meta.size && have > 0;

    if (!already_complete) {
      std::optional<ProgressBar> bar;
      if (config.progress) bar.emplace(label);
      std::string url = meta.download_url;
      bool range_refused = false;
      for (int hop = 0;; ++hop) {
        HttpRequest req = request(url);
        req.fd = fd.get();
        req.resume_from = have;
        req.on_stored = [&check](std::uint64_t offset, std::string_view data) { check.stored(offset, data); };
        // With 500 bytes stored, offsets 0 to 499 are there, so the range starts at 500.
        if (have > 0) req.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
        if (bar) {
          req.on_progress = [&bar, &have](std::uint64_t done, std::uint64_t total) {
            // done and total cover only the current answer. With 400 bytes kept, 100 of 600
            // received is shown as 500 of 1000. An unknown total stays 0, which selects the
            // display without a bar.
            bar->update(have + done, total ? have + total : 0);
          };
        }
        auto r = session.perform(req);
        // The partial file is left in place here, so the next attempt can go on from it.
        if (!r) {
          if (bar) bar->finish();
          return error("download of " + url_for_display(url) + " failed: " + r.error());
        }
        if (r->status >= 300 && r->status < 400 && !r->redirect_url.empty()) {
          if (hop >= kMaxRedirects) return error("too many redirects for " + url_for_display(meta.download_url));
          if (auto ok = redirect_target_ok(url, r->redirect_url); !ok) return error(ok.error());
          url = r->redirect_url;
          continue;
        }
        // Allowed once. have is 0 afterwards, so the next request carries no Range header, and a
        // second 416 is reported as an error.
        if (r->status == 416 && have > 0 && !range_refused) {
          // The server cannot continue from here: start over.
          range_refused = true;
          if (::ftruncate(fd.get(), 0) != 0) return error("cannot truncate " + partial.string());
          have = 0;
          // Must go with the truncation, or the digest would still hold bytes the file no longer
          // has.
          check.restart();
          continue;
        }
        if (r->status != 200 && r->status != 206) {
          if (bar) bar->finish();
          return error(http_error(*r, url));
        }
        if (bar) {
          std::uint64_t now = file_size();
          // With no announced size, the stored length serves as the total and the bar ends full.
          bar->update(now, meta.size.value_or(now), true);
          bar->finish();
        }
        break;
      }
    }

    const std::uint64_t got = file_size();
    if (meta.size && got != *meta.size) {
      std::error_code ignored;
      // A finished transfer of the wrong length is deleted; kept, it would be the starting point
      // of the next attempt. The same goes for a wrong digest below.
      fs::remove(partial, ignored);
      return error("size mismatch for " + url_for_display(meta.download_url) + ": expected " +
                   std::to_string(*meta.size) + " bytes, received " + std::to_string(got));
    }
    auto digest = check.finish(partial, got);
    if (!digest) return error("cannot check the download " + partial.string() + ": " + digest.error());
    if (!same_hex_id(*digest, meta.etag)) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      return error("checksum mismatch for " + label + " from " + url_for_display(meta.download_url) + ": expected " +
                   digest_kind(meta.etag) + " " + meta.etag + ", got " + *digest);
    }
    std::error_code ec;
    // Last of all, because get() takes the mere existence of the blob as proof that it is complete
    // and checked.
    fs::rename(partial, blob, ec);
    if (ec) return io_error("rename", partial, ec);
    return {};
  }

  Result<fs::path> get(std::string_view repo_id, std::string_view revision, std::string_view file) const {
    // All three checks come before a path is built, since these texts are joined to cache_dir
    // below.
    if (auto ok = check_path_text("repository id", repo_id); !ok) return error(ok.error());
    if (auto ok = check_path_text("revision", revision); !ok) return error(ok.error());
    if (auto ok = check_path_text("file name", file); !ok) return error(ok.error());

    const std::string folder = repo_folder_name(repo_id);
    const fs::path repo_dir = config.cache_dir / folder;
    const fs::path ref_file = repo_dir / "refs" / std::string(revision);

    // Offline first: a file already in the revision's snapshot costs no request.
    std::optional<std::string> known_commit;
    // A commit id needs no ref file. Other revisions use the commit last recorded for them, if it
    // still reads as a commit id.
    if (is_commit_id(revision)) {
      known_commit = std::string(revision);
    } else if (auto text = read_small_file(ref_file)) {
      std::string c = trim_ascii(*text);
      if (is_commit_id(c)) known_commit = c;
    }
    if (known_commit) {
      fs::path p = repo_dir / "snapshots" / *known_commit / std::string(file);
      // For a branch this means a newer commit on the Hub goes unnoticed while the recorded
      // snapshot has the file.
      if (exists_following(p)) return p;
    }

    // The revision must stay one segment, so "feature/x" is sent as "feature%2Fx"; slashes in the
    // repository id and file name are real separators and are kept.
    const std::string url = config.endpoint + "/" + percent_encode(repo_id, true) + "/resolve/" +
                            percent_encode(revision, false) + "/" + percent_encode(file, true);
    auto meta = resolve(url);
    if (!meta) return error(meta.error());

    const fs::path blob = repo_dir / "blobs" / meta->etag;
    const fs::path link = repo_dir / "snapshots" / meta->commit / std::string(file);
    if (auto ok = make_dirs(repo_dir / "blobs"); !ok) return error(ok.error());

    if (!exists_following(blob)) {
      const fs::path lock_dir = config.cache_dir / ".locks" / folder;
      if (auto ok = make_dirs(lock_dir); !ok) return error(ok.error());
      // Named after the etag, so only downloads of the same blob in this repository wait for each
      // other. The lock is released at the end of this block, before linking.
      auto lock = FileLock::acquire(lock_dir / (meta->etag + ".lock"));
      if (!lock) return error(lock.error());
      // Another process may have finished it while we waited for the lock.
      if (!exists_following(blob)) {
        if (auto ok = download(*meta, blob, std::string(file)); !ok) return error(ok.error());
      }
    }

    // snapshots/<commit>/[dirs/]file -> ../../[one ../ per dir]blobs/<etag>
    std::string target;
    // For "a/b.txt" the count is 1, so depth is 3: out of a, the commit folder and snapshots,
    // giving "../../../blobs/<etag>". A relative target keeps working when the whole cache is
    // moved.
    size_t depth = 2 + static_cast<size_t>(std::count(file.begin(), file.end(), '/'));
    for (size_t i = 0; i < depth; ++i) target += "../";
    target += "blobs/" + meta->etag;
    if (auto ok = make_dirs(link.parent_path()); !ok) return error(ok.error());
    if (auto ok = link_atomically(link, target); !ok) return error(ok.error());

    // A revision equal to the commit id needs no ref. Otherwise the ref is written only when the
    // commit changed, and after the link, so a reader following it finds this file.
    if (revision != meta->commit) {
      auto current = read_small_file(ref_file);
      if (!current || trim_ascii(*current) != meta->commit) {
        if (auto ok = make_dirs(ref_file.parent_path()); !ok) return error(ok.error());
        if (auto ok = write_file_atomically(ref_file, meta->commit); !ok) return error(ok.error());
      }
    }
    return link;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it, and the header only declares that type.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(ClientConfig config) {
  while (!config.endpoint.empty() && config.endpoint.back() == '/') config.endpoint.pop_back();
  // Parsed once and kept: headers_for() compares each URL with it to decide on the token.
  auto origin = origin_of(config.endpoint);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
    return error("the Hub endpoint " + shown(config.endpoint) + " is not an http or https URL");
  }
  if (config.cache_dir.empty()) return error("no cache directory set");
  if (config.token) {
    for (unsigned char c : *config.token) {
      // A line break in the token would end the Authorization header and start another one.
      if (c < 0x20 || c == 0x7f) return error("the access token contains control characters");
    }
  }
  auto session = HttpSession::create();
  if (!session) return error(session.error());
  // origin was computed from config.endpoint before config is moved from, so it remains valid.
  return Client(std::unique_ptr<Impl>(new Impl{std::move(config), *origin, std::move(*session)}));
}

Result<fs::path> Client::get(std::string_view repo_id, std::string_view revision, std::string_view file) const {
  return impl_->get(repo_id, revision, file);
}

// The Repo holds a plain pointer, so the Client must outlive it and must not be moved from while
// the Repo is in use: a moved-from Client has no Impl to call.
Result<fs::path> Repo::get(std::string_view file) const { return client_->get(repo_id_, revision_, file); }

}  // namespace marvolin::hub
