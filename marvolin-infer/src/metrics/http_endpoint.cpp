/*
 * Serves the metrics page through libmicrohttpd. start() opens and binds the socket itself, then
 * hands it to a daemon with an internal thread; that thread calls on_request, which runs the
 * render callback for a GET or HEAD of /metrics and queues the result. The daemon holds a raw
 * pointer to Impl, which works because Impl lives on the heap and keeps its address when the
 * owning unique_ptr is moved. The callback runs on the daemon's thread, so what it reads must be
 * fit for concurrent use.
 */
#include "marvolin-infer/src/metrics/http_endpoint.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "marvolin-infer/src/metrics/exposition.h"

namespace marvolin::infer::metrics {

struct HttpEndpoint::Impl {
  std::function<std::string()> render;
  int listen_fd = -1;
  MHD_Daemon* daemon = nullptr;

  // Once the daemon runs it owns the listening socket and closes it when stopped.
  ~Impl() {
    // The destructor body runs before the members are destroyed, so the daemon has stopped before
    // the callback its thread may be running goes away.
    if (daemon) {
      MHD_stop_daemon(daemon);
    } else if (listen_fd >= 0) {
      ::close(listen_fd);
    }
  }
};

namespace {

constexpr int kBacklog = 128;
constexpr std::string_view kNotFound = "not found\n";
constexpr std::string_view kNotAllowed = "method not allowed\n";

MHD_Result reply(MHD_Connection* connection, unsigned status, std::string_view body, const char* content_type) {
  // The body is copied because on_request passes a local string that is gone before the daemon has
  // sent the response.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result r = MHD_queue_response(connection, status, response);
  // This gives up only our own reference; a queued response keeps one of its own until it is sent.
  MHD_destroy_response(response);
  return r;
}

// Answers on the first call, as soon as the headers are in: a request body, if any, is never
// read (the connection is closed after the answer instead).
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, size_t*, void**) {
  auto* impl = static_cast<HttpEndpoint::Impl*>(cls);
  // The path is checked before the method, so a POST to an unknown path gets 404, not 405. The
  // library passes the URL without its query string.
  if (std::string_view(url) != "/metrics") return reply(connection, MHD_HTTP_NOT_FOUND, kNotFound, "text/plain");
  const std::string_view m(method);
  if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD)
    return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kNotAllowed, "text/plain");
  const std::string text = impl->render();
  return reply(connection, MHD_HTTP_OK, text, kExpositionContentType);
}

}  // namespace

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::start(const cli::SocketAddress& address,
                                                          std::function<std::string()> render) {
  auto impl = std::make_unique<Impl>();
  impl->render = std::move(render);
  socklen_t len = 0;
  sockaddr_storage sa = address.to_sockaddr(&len);
  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return error("transport error");
  // Stored at once, so that the error returns below close the socket through ~Impl.
  impl->listen_fd = fd;
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || ::listen(fd, kBacklog) != 0)
    return error("transport error");
  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
  if (address.family == cli::SocketAddress::Family::v6) flags |= MHD_USE_IPv6;
  // The port argument is 0 because the socket is already bound. The callback must be in place by
  // now, since requests can arrive as soon as the daemon starts. Idle connections are dropped
  // after 30 seconds.
  impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, impl.get(), MHD_OPTION_LISTEN_SOCKET,
                                  fd, MHD_OPTION_CONNECTION_TIMEOUT, 30u, MHD_OPTION_END);
  if (!impl->daemon) return error("transport error");
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(impl)));
}

HttpEndpoint::HttpEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpEndpoint::~HttpEndpoint() = default;

// Asks the kernel for the bound port, so an address given with port 0 yields the port really
// chosen. Returns 0 if the lookup fails.
std::uint16_t HttpEndpoint::port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
}

}  // namespace marvolin::infer::metrics
