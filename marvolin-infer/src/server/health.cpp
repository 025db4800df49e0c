/*
 * Answers health queries from two flags, serving_ and shut_down_, guarded by the service's lock.
 * Check reads the status once; Watch creates a Watcher that is kept in watchers_ and gets an
 * update from set_serving() and shut_down(). Locks are taken in the order service, then watcher,
 * so a watcher must not call back into the service while holding its own. A Watcher removes and
 * deletes itself in OnDone.
 */
#include "marvolin-infer/src/server/health.h"

#include <algorithm>
#include <optional>

namespace marvolin::infer {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch stream: writes the latest status whenever it changes, one write at a time; the
// last update is written together with the stream's end.
class HealthService::Watcher final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  Watcher(HealthService& service, std::string name) : service_(service), name_(std::move(name)) {}

  // Called with the service's lock held.
  void update(Status status, bool last) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Only the newest status is kept: if SERVING and then NOT_SERVING arrive during a write, just
    // NOT_SERVING follows it.
    pending_ = status;
    last_ = last_ || last;
    if (!writing_) write_next_locked();
  }

  const std::string& name() const { return name_; }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    // The stream may have been cancelled during the write, and Finish may be called only once.
    if (ended_) return;
    if (!ok) {
      end_locked(grpc::Status::CANCELLED);
      return;
    }
    write_next_locked();
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    if (!ended_) end_locked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    // Must come before the delete: the service uses the raw pointer under its lock, and once
    // forget() returns no update can reach this object.
    service_.forget(this);
    delete this;
  }

 private:
  void write_next_locked() {
    if (!pending_) return;
    // gRPC needs the message unchanged until the write is done, so it is a member and is refilled
    // only when writing_ is false.
    response_.set_status(*pending_);
    pending_.reset();
    writing_ = true;
    if (last_) {
      ended_ = true;
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      StartWrite(&response_);
    }
  }

  void end_locked(const grpc::Status& status) {
    ended_ = true;
    Finish(status);
  }

  HealthService& service_;
  const std::string name_;
  std::mutex mu_;
  HealthCheckResponse response_;
  std::optional<Status> pending_;
  bool writing_ = false;
  bool last_ = false;
  bool ended_ = false;
};

HealthService::HealthService(std::vector<std::string> services) : services_(std::move(services)) {}

HealthService::~HealthService() = default;

HealthService::Status HealthService::status_of_locked(const std::string& service) const {
  if (std::find(services_.begin(), services_.end(), service) == services_.end())
    return HealthCheckResponse::SERVICE_UNKNOWN;
  return serving_ && !shut_down_ ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
}

void HealthService::set_serving(bool serving) {
  std::lock_guard lock(mu_);
  // A late set_serving(true) must not undo the final NOT_SERVING.
  if (shut_down_) return;
  serving_ = serving;
  for (Watcher* w : watchers_) w->update(status_of_locked(w->name()), false);
}

void HealthService::shut_down() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  for (Watcher* w : watchers_) w->update(status_of_locked(w->name()), true);
}

void HealthService::forget(Watcher* w) {
  std::lock_guard lock(mu_);
  watchers_.erase(w);
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* ctx, const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  auto* reactor = ctx->DefaultReactor();
  Status status;
  {
    std::lock_guard lock(mu_);
    status = status_of_locked(request->service());
  }
  // Check reports an unknown name as an error, whereas Watch sends it as a status.
  if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(status);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(grpc::CallbackServerContext*,
                                                                     const HealthCheckRequest* request) {
  auto* w = new Watcher(*this, request->service());
  // Held across insertion and first update, so no status change can slip in between. After a
  // shutdown that first update is also the last and ends the stream.
  std::lock_guard lock(mu_);
  watchers_.insert(w);
  // An unknown name is watched too (SERVICE_UNKNOWN), as the protocol asks.
  w->update(status_of_locked(w->name()), shut_down_);
  return w;
}

}  // namespace marvolin::infer
