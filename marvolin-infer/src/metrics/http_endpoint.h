#pragma once
// The metrics listener: HTTP/1.1 on its own socket, GET /metrics answered with the exposition
// text, every other path 404. Requests are served on the listener's own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "marvolin-infer/src/cli/socket_address.h"
#include "platform/common/result.h"

namespace marvolin::infer::metrics {

class HttpEndpoint {
 public:
  // Binds `address` (address reuse, backlog 128) and serves `render()` at /metrics until
  // destroyed. The error text is "transport error".
  static Result<std::unique_ptr<HttpEndpoint>> start(const cli::SocketAddress& address,
                                                     std::function<std::string()> render);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit HttpEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marvolin::infer::metrics
