#pragma once
// One HTTP exchange over libcurl, redirects never followed here: the caller decides where a
// redirect may go and whether credentials go with it.
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::hub {

struct HttpRequest {
  std::string url;
  bool head = false;
  std::vector<std::string> headers;  // "Name: value"
  // GET only: the body of a 200 answer is written to fd from offset 0 (the file is truncated
  // first); a 206 answer must start at resume_from and is written from there.
  int fd = -1;
  std::uint64_t resume_from = 0;
  // Called with (bytes received so far, total announced or 0) when set.
  std::function<void(std::uint64_t, std::uint64_t)> on_progress;
  // Called after each piece of body stored in fd, with the file offset it was written at.
  std::function<void(std::uint64_t, std::string_view)> on_stored;
  long connect_timeout_s = 10;
  long stall_timeout_s = 30;
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, the last value wins
  std::string redirect_url;                     // absolute Location of a 3xx answer, if any
  std::uint64_t body_written = 0;               // bytes written to fd by this exchange

  const std::string* header(const std::string& lower_name) const;
};

// Owns one curl easy handle; reusing it keeps connections alive between requests.
class HttpSession {
 public:
  static Result<HttpSession> create();
  HttpSession(HttpSession&&) noexcept = default;
  HttpSession& operator=(HttpSession&&) noexcept = default;

  // Transport failures come back as an error with curl's message; any HTTP status is a value.
  Result<HttpResponse> perform(const HttpRequest& request);

 private:
  struct Deleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  explicit HttpSession(CURL* c) : curl_(c) {}
  std::unique_ptr<CURL, Deleter> curl_;
};

// Scheme, host and port of an absolute URL (default ports filled in), or an error.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
Result<Origin> origin_of(const std::string& url);

// The URL without its query and fragment: signed download URLs carry credentials there.
std::string url_for_display(const std::string& url);

}  // namespace marvolin::hub
