#pragma once
// Hands memory back to the system once the process has gone quiet after large calls: calls keep
// their scratch and malloc keeps freed pages for the next ones, which is right under load but
// would leave a burst's peak resident for good.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace marvolin::infer {

class IdleRelease {
 public:
  // `release` runs on a thread of its own once no call has been in flight for `quiet`, after
  // calls that together held at least `large_bytes` ended (one large call, or a burst of
  // smaller ones). Under a load that never goes quiet, `under_load` (if given) runs instead at
  // most every `every`, once as much has ended: what calls free is scattered over many threads'
  // malloc arenas, and left alone their free pages add up for as long as the load lasts.
  IdleRelease(std::function<void()> release, std::size_t large_bytes = std::size_t{16} << 20,
              std::chrono::milliseconds quiet = std::chrono::seconds(1), std::function<void()> under_load = {},
              std::chrono::milliseconds every = std::chrono::seconds(10));
  ~IdleRelease();
  IdleRelease(const IdleRelease&) = delete;
  IdleRelease& operator=(const IdleRelease&) = delete;

  void call_started();
  void call_ended(std::size_t bytes);
  // Times `release` and `under_load` have run (for tests).
  std::size_t releases() const;
  std::size_t releases_under_load() const;

 private:
  void run();

  const std::function<void()> release_;
  const std::size_t large_bytes_;
  const std::chrono::milliseconds quiet_;
  const std::function<void()> under_load_;
  const std::chrono::milliseconds every_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_flight_ = 0;
  std::size_t ended_bytes_ = 0;  // held by the calls that ended since the last release
  bool pending_ = false;         // they held at least large_bytes_
  std::chrono::steady_clock::time_point last_end_;
  std::chrono::steady_clock::time_point last_release_ = std::chrono::steady_clock::now();
  std::size_t releases_ = 0;
  std::size_t releases_under_load_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Malloc's free pages back to the system (malloc_trim).
void trim_malloc();

// Fixed allocator thresholds, set once at start-up before any thread starts: blocks of 1 MiB or
// more get mappings of their own, and a thread arena's free top above 4 MiB is handed back when
// a large block is freed.
void configure_malloc();

}  // namespace marvolin::infer
