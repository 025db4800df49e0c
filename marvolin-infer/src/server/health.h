#pragma once
// The standard health checking service (grpc.health.v1.Health): Check and Watch for the
// server as a whole ("") and for marvolin.v1.InferenceService. Written here rather than taken
// from grpc++: grpc++'s own service leaves Watch streams open through a shutdown, which would
// hold a drain without a time limit open for ever.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"

namespace marvolin::infer {

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  // `services` are the names that exist; all start NOT_SERVING.
  explicit HealthService(std::vector<std::string> services);
  ~HealthService() override;

  // Every service SERVING or NOT_SERVING; open Watch streams receive the change.
  void set_serving(bool serving);
  // Every service NOT_SERVING for good: each open Watch stream receives that, then ends (OK),
  // and later Watch calls get the same. Call when the server begins to drain.
  void shut_down();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx, const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* ctx, const grpc::health::v1::HealthCheckRequest* request) override;

  class Watcher;

 private:
  friend class Watcher;
  using Status = grpc::health::v1::HealthCheckResponse::ServingStatus;
  Status status_of_locked(const std::string& service) const;
  void forget(Watcher* w);

  std::mutex mu_;
  const std::vector<std::string> services_;
  bool serving_ = false;
  bool shut_down_ = false;
  std::set<Watcher*> watchers_;
};

}  // namespace marvolin::infer
