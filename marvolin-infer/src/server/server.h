#pragma once
// The gRPC server: settings, our own TCP listener and accept loop, SIGINT and the drain.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "marvolin-infer/src/cli/socket_address.h"
#include "marvolin-infer/src/server/health.h"
#include "platform/common/result.h"

namespace marvolin::infer {

// Discards gRPC's and protobuf's own diagnostics and ignores SIGPIPE. Call before any gRPC use.
void quiet_runtime();

// Bounds what an idle connection keeps of its read buffers (kMaxReadChunk); see server.cpp. Call
// before any gRPC use. An operator's own GRPC_EXPERIMENTS choice for it is kept.
void bound_connection_reads();

class Server {
 public:
  using InterceptorFactories = std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

  // Starts a gRPC server with the service's settings and `service` for every path, except the
  // health checking service (grpc.health.v1.Health) and server reflection
  // (grpc.reflection.v1alpha), which describes `service` as marvolin.v1.InferenceService. It has
  // no port of its own: connections arrive through the accept loop. `interceptors` see every call.
  explicit Server(grpc::CallbackGenericService& service, InterceptorFactories interceptors = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket (address reuse, backlog 128). The error text is "transport error".
  Status bind(const cli::SocketAddress& address);
  // The port actually bound (useful with port 0).
  std::uint16_t bound_port() const;

  // Accepts connections until `stop_fd` is readable, then calls `on_stop`, reports NOT_SERVING
  // to health checks (open Watch streams receive it, then end), drains every call in progress
  // without a time limit and closes the listener. Health checks answer SERVING before.
  void serve(int stop_fd, const std::function<void()>& on_stop);

 private:
  HealthService health_;  // outlives server_
  std::unique_ptr<grpc::Server> server_;
  int listen_fd_ = -1;
  // A second descriptor of every connection handed to gRPC. gRPC closes its own as soon as a
  // connection is done; with ours still open, a close cannot reset a connection whose last
  // response the client is still reading (see serve()).
  std::vector<int> connection_dups_;
};

// Installs the SIGINT handler and returns the descriptor that becomes readable on each SIGINT,
// or an error when it cannot be installed. The handler stays for the life of the process.
Result<int> install_sigint_pipe();

}  // namespace marvolin::infer
