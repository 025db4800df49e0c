#pragma once
// A stand-in for the Hugging Face Hub on 127.0.0.1 for tests: answers the resolve protocol
// (HEAD/GET {repo}/resolve/{revision}/{file}), redirects .safetensors files to a second server
// playing the storage host, honours Range requests, and records every request.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marvolin::testing {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Announce the full body but close the connection after this many body bytes.
  std::optional<size_t> cut_after;
  // After the headers and the body (or its first cut_after bytes), send nothing more and keep
  // the connection open until the client closes it.
  bool stall = false;
};

// A minimal HTTP/1.1 server: one connection at a time, "Connection: close" on every answer.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<FakeRequest> requests() const;
  void clear_requests();

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool stop_ = false;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

// The ids the Hub names content by: SHA-256 for large files, the git blob id for the others.
std::string sha256_hex(const std::string& content);
std::string git_blob_id(const std::string& content);

class FakeHub {
 public:
  struct Repo {
    std::string commit;
    std::map<std::string, std::string> files;
  };
  // Return a response to answer a hub request differently; nothing keeps the normal answer.
  using Override = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

  FakeHub();
  std::string endpoint() const { return hub_.url(); }
  std::string storage_url() const { return storage_.url(); }

  void add_repo(const std::string& id, Repo repo);
  void require_token(std::string token);
  void set_override(Override o);
  void set_storage_override(Override o);

  // Requests seen by the hub and by the storage host.
  std::vector<FakeRequest> hub_requests() const { return hub_.requests(); }
  std::vector<FakeRequest> storage_requests() const { return storage_.requests(); }
  size_t request_count() const { return hub_requests().size() + storage_requests().size(); }
  void clear_requests() {
    hub_.clear_requests();
    storage_.clear_requests();
  }

  // Standard answers, also for use inside overrides.
  FakeResponse answer_hub(const FakeRequest& r);
  FakeResponse answer_storage(const FakeRequest& r);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> blobs_;  // sha256-like id -> content, for the storage host
  std::optional<std::string> token_;
  Override override_, storage_override_;
  FakeHttpServer hub_;
  FakeHttpServer storage_;
};

// The content as a GET answer honouring "Range: bytes=N-".
FakeResponse content_answer(const FakeRequest& r, const std::string& content);

}  // namespace marvolin::testing
