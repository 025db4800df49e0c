/*
 * Runs two small HTTP servers on loopback, each on its own thread, and answers from repositories
 * held in memory. serve() accepts a connection, handle() parses and records the request, and the
 * handler given by FakeHub tries the override before falling back to answer_hub() or
 * answer_storage(). handle() then writes the answer, cut short or stalled if asked. Each server
 * guards its request list and stop flag with its own mutex, while FakeHub guards repositories,
 * blobs, token and overrides with another. None of these locks is held while an override runs, so
 * an override may call the standard answers itself.
 */
#include "tests/platform/hub/fake_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace marvolin::testing {
namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A blank string returns early, since substr() would throw on a start of npos.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// send() may take fewer bytes than offered, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process; the rest is then dropped.
void send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Turns "%2F" into "/". A "%" without two hex digits after it is copied as it stands, and so is
// "+".
std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FakeResponse not_found(const std::string& message) {
  FakeResponse r;
  r.status = 404;
  r.headers = {{"X-Error-Code", "EntryNotFound"}, {"X-Error-Message", message}};
  return r;
}

}  // namespace

// Port 0 lets the kernel pick a free port, which getsockname() reads back for url(). The thread
// starts last, when the socket is already listening and port_ is set.
FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("fake server cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The lock is released before join(), because serve() needs the same mutex to read stop_ and would
// otherwise never end. The socket is closed after the thread has finished polling it.
FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
  ::close(listen_fd_);
}

// Returns a copy taken under the lock, so the caller can walk it while the server goes on
// recording.
std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// poll() waits at most 50 ms, so the loop gets back to stop_ even when no client connects.
// Connections are handled in this thread, one after the other: a handler that sleeps delays the
// next client.
void FakeHttpServer::serve() {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{5, 0};  // a silent client cannot hold the server
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

// Reads up to the blank line that ends the headers; a request body is not interpreted. If the
// client closes, stays silent past the timeout or sends more than 64 KiB of headers, it returns
// without an answer and serve() closes the connection.
void FakeHttpServer::handle(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || in.size() > 65536) return;
    in.append(buf, static_cast<size_t>(n));
  }
  FakeRequest req;
  std::string head = in.substr(0, in.find("\r\n\r\n"));
  size_t eol = head.find("\r\n");
  std::string request_line = head.substr(0, eol);
  // The target lies between the first and the last space; a line with fewer than two spaces is
  // dropped.
  size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = next + 2;
  }
  {
    // Recorded before the handler runs, so a request counts even if its answer is late or cut.
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }
  FakeResponse resp = handler_(req);

  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  bool has_length = false;
  for (const auto& [k, v] : resp.headers) {
    if (lower(k) == "content-length") has_length = true;
    out += k + ": " + v + "\r\n";
  }
  // Announces the whole body even when cut_after sends less, which is how the client notices the
  // loss. HEAD gets the same length without the body.
  if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  send_all(fd, out.data(), out.size());
  if (req.method != "HEAD") {
    size_t n = resp.cut_after ? std::min(*resp.cut_after, resp.body.size()) : resp.body.size();
    send_all(fd, resp.body.data(), n);
    if (resp.stall) {
      // Keep the connection open and silent until the client gives up (or 30 s pass).
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      char sink[256];
      // The limit also bounds how long the destructor's join() can wait for a stalled connection.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until && ::poll(&p, 1, 100) >= 0) {
        if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ((p.revents & POLLIN) && ::recv(fd, sink, sizeof sink, 0) <= 0))
          break;
      }
    }
  }
}

namespace {

std::string hex_digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) throw std::runtime_error("EVP_Digest failed");
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

}  // namespace

std::string sha256_hex(const std::string& content) { return hex_digest(EVP_sha256(), content); }

std::string git_blob_id(const std::string& content) {
  // Git hashes "blob ", the size and a zero byte before the content: "abc" is hashed as "blob 3",
  // NUL, "abc". The zero byte is built by count, as the literal "\0" would convert to an empty
  // string.
  return hex_digest(EVP_sha1(), "blob " + std::to_string(content.size()) + std::string(1, '\0') + content);
}

FakeResponse content_answer(const FakeRequest& r, const std::string& content) {
  FakeResponse resp;
  std::string range = r.header("range");
  // Handles the open-ended form alone: "bytes=1000-" has 11 characters, so 11 - 7 = 4 are taken
  // from position 6, giving 1000. Other ranges get the full content with status 200.
  if (range.rfind("bytes=", 0) == 0 && !range.empty() && range.back() == '-') {
    size_t from = std::stoull(range.substr(6, range.size() - 7));
    // Starting exactly at the end is refused too, as no byte is left to send.
    if (from >= content.size()) {
      resp.status = 416;
      resp.headers = {{"Content-Range", "bytes */" + std::to_string(content.size())}};
      return resp;
    }
    resp.status = 206;
    // The last position is inclusive: 10 bytes from 4 on give "bytes 4-9/10".
    resp.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(content.size() - 1) + "/" +
                                          std::to_string(content.size())}};
    resp.body = content.substr(from);
    return resp;
  }
  resp.body = content;
  return resp;
}

FakeHub::FakeHub()
    : hub_([this](const FakeRequest& r) {
        // The override is copied under the lock and called without it, because it may call
        // answer_hub(), which locks the same non-recursive mutex.
        Override o;
        {
          std::lock_guard<std::mutex> lock(mu_);
          o = override_;
        }
        if (o) {
          if (auto resp = o(r)) return *resp;
        }
        return answer_hub(r);
      }),
      storage_([this](const FakeRequest& r) {
        Override o;
        {
          std::lock_guard<std::mutex> lock(mu_);
          o = storage_override_;
        }
        if (o) {
          if (auto resp = o(r)) return *resp;
        }
        return answer_storage(r);
      }) {}

void FakeHub::add_repo(const std::string& id, Repo repo) {
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the move below, which empties repo. Small files are indexed as well.
  for (const auto& [name, content] : repo.files) blobs_[sha256_hex(content)] = content;
  repos_[id] = std::move(repo);
}

void FakeHub::require_token(std::string token) {
  std::lock_guard<std::mutex> lock(mu_);
  token_ = std::move(token);
}

void FakeHub::set_override(Override o) {
  std::lock_guard<std::mutex> lock(mu_);
  override_ = std::move(o);
}

void FakeHub::set_storage_override(Override o) {
  std::lock_guard<std::mutex> lock(mu_);
  storage_override_ = std::move(o);
}

FakeResponse FakeHub::answer_hub(const FakeRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  // Checked before the path, so a wrong token gives 401 even for a file that does not exist.
  if (token_ && r.header("authorization") != "Bearer " + *token_) {
    FakeResponse resp;
    resp.status = 401;
    resp.headers = {{"X-Error-Message", "Invalid credentials in Authorization header"}};
    return resp;
  }
  const std::string marker = "/resolve/";
  size_t at = r.target.find(marker);
  if (r.target.empty() || r.target[0] != '/' || at == std::string::npos) return not_found("Not a resolve path");
  // The parts are split first and decoded afterwards, so an encoded slash stays inside its part.
  // "/org/model/resolve/main/sub/a.txt" gives "org/model", "main" and "sub/a.txt".
  std::string repo_id = url_decode(r.target.substr(1, at - 1));
  std::string rest = r.target.substr(at + marker.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return not_found("Not a resolve path");
  std::string revision = url_decode(rest.substr(0, slash));
  std::string file = url_decode(rest.substr(slash + 1));
  auto repo = repos_.find(repo_id);
  if (repo == repos_.end()) return not_found("Repository not found");
  if (revision != "main" && revision != repo->second.commit) return not_found("Revision not found");
  auto f = repo->second.files.find(file);
  if (f == repo->second.files.end()) return not_found("Entry not found");
  const std::string& content = f->second;

  if (file.size() > 12 && file.substr(file.size() - 12) == ".safetensors") {
    const std::string sha = sha256_hex(content);
    FakeResponse resp;
    resp.status = 302;
    // The linked ETag and size describe the content, while the plain ETag belongs to the redirect
    // itself and must not be taken for a digest.
    resp.headers = {{"Location", storage_.url() + "/blobs/" + sha + "?signature=secret"},
                    {"X-Repo-Commit", repo->second.commit},
                    {"X-Linked-Etag", "\"" + sha + "\""},
                    {"X-Linked-Size", std::to_string(content.size())},
                    {"ETag", "W/\"redirect-etag\""}};
    return resp;
  }
  FakeResponse resp = content_answer(r, content);
  resp.headers.emplace_back("X-Repo-Commit", repo->second.commit);
  resp.headers.emplace_back("ETag", "\"" + git_blob_id(content) + "\"");
  return resp;
}

FakeResponse FakeHub::answer_storage(const FakeRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = "/blobs/";
  if (r.target.rfind(prefix, 0) != 0) return not_found("No such blob");
  std::string id = r.target.substr(prefix.size());
  // Without a "?" find() gives npos and the whole id is kept.
  id = id.substr(0, id.find('?'));
  auto it = blobs_.find(id);
  if (it == blobs_.end()) return not_found("No such blob");
  return content_answer(r, it->second);
}

}  // namespace marvolin::testing
