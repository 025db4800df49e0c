#pragma once
// Hugging Face Hub download client that keeps the Hub's cache layout:
//   <cache>/models--<org>--<name>/{refs/<revision>, blobs/<etag>, snapshots/<commit>/<file> -> ../../blobs/<etag>}
// Hand-written: there is no C++ client for the Hub.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/common/result.h"

namespace marvolin::hub {

struct ClientConfig {
  std::string endpoint = "https://huggingface.co";
  std::optional<std::string> token;  // sent as a bearer token to the endpoint's host only; never printed
  std::filesystem::path cache_dir;
  bool progress = false;  // a progress bar per downloaded file on standard error
  long connect_timeout_s = 10;
  long stall_timeout_s = 30;  // a transfer stalled this long fails

  // Defaults from the environment: HF_ENDPOINT; HF_TOKEN, else the token file (HF_TOKEN_PATH, else
  // $HF_HOME/token, else ~/.cache/huggingface/token); cache dir HF_HUB_CACHE, else $HF_HOME/hub;
  // progress when standard error is a terminal.
  static ClientConfig from_env();
};

class Client;

// A model repository at one revision (a branch, tag or commit id).
class Repo {
 public:
  // Path of the file inside the snapshot of the commit the revision resolves to, downloaded first
  // when the snapshot lacks it. A file already in the snapshot costs no request.
  Result<std::filesystem::path> get(std::string_view file) const;

 private:
  friend class Client;
  Repo(const Client* client, std::string repo_id, std::string revision)
      : client_(client), repo_id_(std::move(repo_id)), revision_(std::move(revision)) {}
  const Client* client_;
  std::string repo_id_;
  std::string revision_;
};

class Client {
 public:
  // Fails for an endpoint that is not an http(s) URL, an empty cache dir, a token that cannot be
  // sent in a header, or when libcurl cannot start.
  static Result<Client> build(ClientConfig config);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  Repo model(std::string repo_id, std::string revision) const { return Repo(this, std::move(repo_id), std::move(revision)); }
  Result<std::filesystem::path> get(std::string_view repo_id, std::string_view revision, std::string_view file) const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The repository's folder name in the cache: "models--" + id with each "/" replaced by "--".
std::string repo_folder_name(std::string_view repo_id);

}  // namespace marvolin::hub
