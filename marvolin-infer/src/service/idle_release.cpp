#include "marvolin-infer/src/service/idle_release.h"

#include <malloc.h>

namespace marvolin::infer {

IdleRelease::IdleRelease(std::function<void()> release, std::size_t large_bytes, std::chrono::milliseconds quiet)
    : release_(std::move(release)), large_bytes_(large_bytes), quiet_(quiet), thread_([this] { run(); }) {}

IdleRelease::~IdleRelease() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void IdleRelease::call_started() {
  std::lock_guard lk(mu_);
  ++in_flight_;
}

void IdleRelease::call_ended(std::size_t bytes) {
  {
    std::lock_guard lk(mu_);
    --in_flight_;
    last_end_ = std::chrono::steady_clock::now();
    // Many smaller calls at once leave malloc as much to hand back as one large call.
    ended_bytes_ += bytes;
    if (ended_bytes_ >= large_bytes_) pending_ = true;
  }
  cv_.notify_all();
}

std::size_t IdleRelease::releases() const {
  std::lock_guard lk(mu_);
  return releases_;
}

void IdleRelease::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || (pending_ && in_flight_ == 0); });
    if (stopping_) return;
    const auto due = last_end_ + quiet_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lk, due, [&] { return stopping_; });
      continue;  // look again: a call may have started or ended meanwhile
    }
    pending_ = false;
    ended_bytes_ = 0;
    lk.unlock();
    release_();
    lk.lock();
    ++releases_;
  }
}

void trim_malloc() { malloc_trim(0); }

// glibc raises both thresholds after a large block is freed (up to 32 and 64 MiB), and
// malloc_trim never shrinks the top of a thread arena, so after concurrent bursts each thread
// arena kept a top of 13-24 MB for good. Setting them turns the raising off.
void configure_malloc() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace marvolin::infer
