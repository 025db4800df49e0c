#pragma once
// Threads for blocking work: created on demand up to a cap, ended after a spell of idleness.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::infer {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Waits until every submitted item has run and every thread has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on an idle thread, a new one if all are busy and the cap allows, else when a
  // thread comes free (in submission order). Fails only when no thread can run it at all.
  // `work` should not throw; if it does, the exception is dropped and the thread carries on.
  Status submit(std::function<void()> work);

  std::size_t threads() const;

 private:
  struct Idle;
  void worker();


  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;  // items no thread could take at once, oldest first
  // Idle threads, the most recently idle last: work goes to the last, so under a steady load the
  // same few threads stay warm and the ones a burst added time out (waking any waiter instead
  // kept every thread of the last burst alive, each with its stack and allocator cache).
  std::vector<Idle*> idle_;
  std::size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace marvolin::infer
