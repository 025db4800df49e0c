#include "marvolin-infer/src/service/idle_release.h"

#include <malloc.h>

namespace marvolin::infer {

IdleRelease::IdleRelease(std::function<void()> release, std::size_t large_bytes, std::chrono::milliseconds quiet,
                         std::function<void()> under_load, std::chrono::milliseconds every)
    : release_(std::move(release)),
      large_bytes_(large_bytes),
      quiet_(quiet),
      under_load_(std::move(under_load)),
      every_(every),
      thread_([this] { run(); }) {}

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

std::size_t IdleRelease::releases_under_load() const {
  std::lock_guard lk(mu_);
  return releases_under_load_;
}

void IdleRelease::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || (pending_ && (in_flight_ == 0 || under_load_)); });
    if (stopping_) return;
    const auto now = Clock::now();
    const bool quiet = in_flight_ == 0;
    const auto due = quiet ? last_end_ + quiet_ : last_release_ + every_;
    if (now < due) {
      // Look again when due, or sooner when a call ends (the process may have gone quiet).
      cv_.wait_until(lk, due);
      continue;
    }
    pending_ = false;
    ended_bytes_ = 0;
    lk.unlock();
    (quiet ? release_ : under_load_)();
    lk.lock();
    last_release_ = Clock::now();
    ++(quiet ? releases_ : releases_under_load_);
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
