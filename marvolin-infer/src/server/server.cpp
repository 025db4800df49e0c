#include "marvolin-infer/src/server/server.h"

#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/server_posix.h>
#include <google/protobuf/stubs/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "marvolin/v1/inference.pb.h"

namespace marvolin::infer {
namespace {

constexpr int kBacklog = 128;
// How long the descriptors of drained connections stay open after the drain, at most.
constexpr int kDrainLingerMs = 1000;
constexpr int kTcpKeepIdleSeconds = 30;

void discard_grpc_log(gpr_log_func_args*) {}
void discard_protobuf_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

int sigint_write_fd = -1;

void on_sigint(int) {
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: a full pipe just means a wake-up is already pending.
  [[maybe_unused]] auto n = ::write(sigint_write_fd, &byte, 1);
  errno = saved;
}

void set_connection_options(int fd) {
  int on = 1;
  int idle = kTcpKeepIdleSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

// Closes the descriptors whose connection is over on both sides (shut down by gRPC, or the
// peer gone); the others stay.
void close_finished_connection_dups(std::vector<int>& dups) {
  if (dups.empty()) return;
  std::vector<pollfd> fds;
  for (int fd : dups) fds.push_back({fd, 0, 0});
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::vector<int> kept;
  for (const auto& p : fds) {
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      ::close(p.fd);
    } else {
      kept.push_back(p.fd);
    }
  }
  dups.swap(kept);
}

// Keeps each descriptor open, dropping what the client still sends, until the client has
// closed its side too (the connection has left the established and FIN-wait states) or the
// time is up; then closes it.
void linger_and_close(std::vector<int>& dups, int max_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  char sink[4096];
  while (!dups.empty() && std::chrono::steady_clock::now() < until) {
    std::vector<int> kept;
    for (int fd : dups) {
      while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      tcp_info info{};
      socklen_t len = sizeof info;
      const bool open = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                        (info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_FIN_WAIT1 ||
                         info.tcpi_state == TCP_FIN_WAIT2);
      if (open) {
        kept.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    dups.swap(kept);
    if (!dups.empty()) ::poll(nullptr, 0, 10);
  }
  for (int fd : dups) ::close(fd);
  dups.clear();
}

constexpr const char* kServiceName = "marvolin.v1.InferenceService";

// Reflection lists the names of the server's registered services. The inference service is
// answered by the generic service, which has no name, so its name is added to that list.
class ListInferenceService final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "marvolin_list_inference_service"; }
  void InitServer(grpc::ServerInitializer* si) override {
    // The list is the server's own, non-const vector, which grpc++ hands out read-only.
    const_cast<std::vector<std::string>*>(si->GetServiceList())->push_back(kServiceName);
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}
};

// Lists the inference service for reflection.
class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ListInferenceService>());
  }
};

}  // namespace

constexpr int kCoreReceiveLimit = 64 * 1024 * 1024;

// What a read may take beyond the bytes the transport asked for, and so what an idle connection
// keeps between messages (gRPC's own first read size). Bytes the transport asks for are always
// allocated whole.
constexpr int kMaxReadChunk = 8 * 1024;

// gRPC 1.51 reads into 8 and 64 KiB chunks (its "tcp_read_chunks" experiment, on by default),
// as many as a per-connection estimate that doubles after every large read and shrinks by 1 %
// per read; after each read the unused chunks stay with the connection. Under a long mixed load
// over 1,000 connections malloc's bytes in use grew by about 11 MB a minute (70 -> 121 MB in five
// minutes). With the experiment off a read takes one buffer of at most kMaxReadChunk beyond what
// the transport asked for: they stayed at 36-52 MB over 20 minutes (a 64 KiB cap still crept,
// 49 -> 72 MB). 16 calls of 3.6 MB at once arrive in 0.27 s against 0.21 s with the 64 KiB cap.
// (A resource quota also stopped the growth, but when it runs out gRPC cancels calls in flight.)
void bound_connection_reads() {
  constexpr const char* kVariable = "GRPC_EXPERIMENTS";
  const char* set = std::getenv(kVariable);
  std::string value = set ? set : "";
  if (value.find("tcp_read_chunks") != std::string::npos) return;
  value += value.empty() ? "-tcp_read_chunks" : ",-tcp_read_chunks";
  ::setenv(kVariable, value.c_str(), 1);
}

void quiet_runtime() {
  gpr_set_log_function(discard_grpc_log);
  google::protobuf::SetLogHandler(discard_protobuf_log);
  ::signal(SIGPIPE, SIG_IGN);
}

Server::Server(grpc::CallbackGenericService& service, InterceptorFactories interceptors)
    : health_({"", kServiceName}) {
  // Reflection describes the messages from the descriptors linked into the program; this use
  // keeps the schema's descriptors in it.
  (void)marvolin::v1::EmbedRequest::descriptor();
  // Adds reflection to every server built from here on (once; later calls do nothing).
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder b;
  b.SetOption(std::make_unique<ReflectionOption>());
  b.RegisterService(&health_);
  if (!interceptors.empty()) b.experimental().SetInterceptorCreators(std::move(interceptors));
  b.RegisterCallbackGenericService(&service);
  // The 4 MiB request limit is the dispatcher's, with its own status code and text. Core's own
  // limit stays far above it but finite, so one client cannot make the server buffer gigabytes
  // before the dispatcher sees the message.
  b.SetMaxReceiveMessageSize(kCoreReceiveLimit);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 15000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  b.AddChannelArgument(GRPC_ARG_TCP_MAX_READ_CHUNK_SIZE, kMaxReadChunk);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  b.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  server_ = b.BuildAndStart();
}

Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (server_) {
    server_->Shutdown();
    server_->Wait();
  }
}

Status Server::bind(const cli::SocketAddress& address) {
  if (!server_) return error("transport error");
  socklen_t len = 0;
  sockaddr_storage sa = address.to_sockaddr(&len);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return error("transport error");
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || ::listen(fd, kBacklog) != 0) {
    ::close(fd);
    return error("transport error");
  }
  listen_fd_ = fd;
  return {};
}

std::uint16_t Server::bound_port() const {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
}

void Server::serve(int stop_fd, const std::function<void()>& on_stop) {
  health_.set_serving(true);
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) continue;  // EINTR (our own SIGINT handler among others)
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      // A failed accept is skipped. When descriptors or memory run out the connection stays
      // pending and poll() would report it again at once: pause briefly instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(&fds[1], 1, 100);
      continue;
    }
    set_connection_options(conn);
    close_finished_connection_dups(connection_dups_);
    const int dup = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) connection_dups_.push_back(dup);
    grpc::AddInsecureChannelFromFd(server_.get(), conn);  // the server owns conn from here on
  }
  on_stop();
  // Before the drain: open Watch streams get NOT_SERVING and end, so they do not hold it up.
  health_.shut_down();
  // No deadline: calls in progress finish and are answered; connections get GOAWAY.
  server_->Shutdown();
  server_->Wait();
  server_.reset();
  // gRPC has shut the connections down (the last responses and FIN are on their way). Closing
  // a socket that still holds unread client frames (window updates sent while the client took
  // in a large response) would send a reset that can destroy the response before the client
  // reads it, so our descriptors wait until the clients close or a short time has passed.
  linger_and_close(connection_dups_, kDrainLingerMs);
  // Only now: clients that connected during the drain were never accepted and are dropped here.
  ::close(listen_fd_);
  listen_fd_ = -1;
}

Result<int> install_sigint_pipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return error("pipe failed");
  sigint_write_fd = fds[1];
  struct sigaction sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    sigint_write_fd = -1;
    return error("sigaction failed");
  }
  return fds[0];
}

}  // namespace marvolin::infer
