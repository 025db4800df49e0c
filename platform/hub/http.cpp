/*
 * Runs single HTTP transfers over a reused libcurl handle and stores download bodies straight into
 * a file descriptor. perform() sets up the handle and blocks while libcurl calls back: on_header()
 * records status and headers, and on_body() reads that status to decide whether and where bytes
 * are written. The callbacks share one Exchange, in which on_body() also leaves the reason when it
 * stops a transfer. Redirects are returned, not followed, and origin_of() gives lower-cased parts
 * by which URLs can be compared.
 */
#include "platform/hub/http.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <mutex>

namespace marvolin::hub {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// One transfer's state, living in perform()'s frame and handed to the callbacks as their user
// pointer.
struct Exchange {
  const HttpRequest* request;
  HttpResponse response;
  bool started = false;     // first body byte of a 200/206 answer seen
  std::uint64_t base = 0;   // file offset of the answer's first body byte
  std::string fail_text;    // set when the body could not be stored
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer, say) starts a fresh header block.
    ex->response.headers.clear();
    auto sp = line.find(' ');
    // Needed this early because on_body() acts on the status during the transfer. In "HTTP/1.1 200
    // OK" the number starts after the first space and strtol stops at the next.
    if (sp != std::string::npos) ex->response.status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    // Lower-case keys let header() find a name however the server wrote it; a repeated header
    // keeps the last value.
    ex->response.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return n;
}

// Parses "bytes <first>-<last>/<total>" and returns <first>.
std::optional<std::uint64_t> content_range_start(const std::string* value) {
  if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
  std::uint64_t v = 0;
  size_t i = 6;
  if (i >= value->size() || !std::isdigit(static_cast<unsigned char>((*value)[i]))) return std::nullopt;
  for (; i < value->size() && std::isdigit(static_cast<unsigned char>((*value)[i])); ++i) v = v * 10 + ((*value)[i] - '0');
  return v;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const long status = ex->response.status;
  const int fd = ex->request->fd;
  if (fd < 0 || (status != 200 && status != 206)) return n;  // bodies of other answers are dropped
  if (!ex->started) {
    ex->started = true;
    if (status == 200) {
      // A full answer replaces whatever partial content the file held.
      if (::ftruncate(fd, 0) != 0) {
        ex->fail_text = std::string("cannot truncate the download: ") + std::strerror(errno);
        return 0;
      }
      ex->base = 0;
    } else {
      auto start = content_range_start(ex->response.header("content-range"));
      // Bytes from another offset would leave a gap or overwrite the wrong part of the file, so a
      // missing or different start ends the transfer.
      if (!start || *start != ex->request->resume_from) {
        ex->fail_text = "the server resumed the download at the wrong offset";
        return 0;
      }
      ex->base = *start;
    }
  }
  size_t done = 0;
  while (done < n) {
    // body_written counts over all calls: resumed at 1000 with 500 bytes stored, the next write
    // goes to 1500. pwrite may take fewer bytes than asked, and the loop then goes on from there.
    auto off = static_cast<off_t>(ex->base + ex->response.body_written);
    ssize_t w = ::pwrite(fd, data + done, n - done, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      ex->fail_text = std::string("cannot write the download: ") + std::strerror(errno);
      return 0;  // makes curl stop with a write error
    }
    // Sees just the bytes already written, in rising file order.
    if (ex->request->on_stored) {
      ex->request->on_stored(static_cast<std::uint64_t>(off), std::string_view(data + done, static_cast<size_t>(w)));
    }
    done += static_cast<size_t>(w);
    ex->response.body_written += static_cast<std::uint64_t>(w);
  }
  return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const long status = ex->response.status;
  // Bodies of redirects and error pages would otherwise count as download progress.
  if (status == 200 || status == 206) {
    ex->request->on_progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
  }
  return 0;
}

void global_init_once() {
  // curl_global_init should not run twice at once, so threads creating sessions wait for one
  // shared call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const std::string* HttpResponse::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

Result<HttpSession> HttpSession::create() {
  global_init_once();
  CURL* c = curl_easy_init();
  if (!c) return error("cannot initialise libcurl");
  return HttpSession(c);
}

// Any HTTP status, 404 included, is a successful Result; errors are failed transfers and failed
// storage. The handle serves one transfer at a time, so two threads must not run perform() on the
// same session at once.
Result<HttpResponse> HttpSession::perform(const HttpRequest& request) {
  CURL* c = curl_.get();
  // Clears the previous request's options, such as NOBODY after a HEAD, but keeps open connections
  // for reuse.
  curl_easy_reset(c);
  Exchange ex{&request, {}, false, 0, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  // libcurl does not copy this list when it is set, so it is freed only after the transfer.
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "marvolin-infer/0.1");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  // A transfer below 1 byte/s for this long is stalled; big files may take as long as they need.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (request.head) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (request.on_progress) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // The session's handle outlives this call: drop pointers into this frame.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);

  // Checked before rc, because a callback that gives up leaves libcurl with just a general write
  // error.
  if (!ex.fail_text.empty()) return error(ex.fail_text);
  if (rc != CURLE_OK) return error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = status;
  char* location = nullptr;
  if (status >= 300 && status < 400 && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    ex.response.redirect_url = location;
  }
  // An empty 200 body never reaches on_body(), so old partial content would remain without this
  // cut.
  if (status == 200 && request.fd >= 0 && ::ftruncate(request.fd, static_cast<off_t>(ex.response.body_written)) != 0) {
    return error(std::string("cannot truncate the download: ") + std::strerror(errno));
  }
  return std::move(ex.response);
}

Result<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return error("out of memory");
  Origin o;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  auto part = [&](CURLUPart which, std::string& out, unsigned flags) {
    char* s = nullptr;
    // After one failure the remaining parts are skipped, and the single check at the end reports
    // it.
    if (!ok || curl_url_get(u, which, &s, flags) != CURLUE_OK) {
      ok = false;
      return;
    }
    out = lower(s);
    curl_free(s);
  };
  part(CURLUPART_SCHEME, o.scheme, 0);
  part(CURLUPART_HOST, o.host, 0);
  // An https URL gives 443 whether or not it names the port, so both forms have the same origin.
  part(CURLUPART_PORT, o.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (!ok) return error("not an absolute URL: " + url_for_display(url));
  return o;
}

// Cuts by plain search and parses nothing, so it also works on the malformed URLs that origin_of()
// reports.
std::string url_for_display(const std::string& url) {
  auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

}  // namespace marvolin::hub
