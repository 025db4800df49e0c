// Our own pool because the standard library has none and gRPC's threads must never block.
#include "marvolin-infer/src/service/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace marvolin::infer {

// A thread waiting for work, on the idle stack.
struct BlockingPool::Idle {
  std::condition_variable cv;
  std::function<void()> work;
  bool woken = false;  // by work handed over or by the pool stopping
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {
  idle_.reserve(max_threads_);  // pushing an idle thread then never allocates
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Idle* w : idle_) {
    w->woken = true;
    w->cv.notify_one();
  }
  idle_.clear();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

Status BlockingPool::submit(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    Idle* w = idle_.back();
    idle_.pop_back();
    w->work = std::move(work);
    w->woken = true;
    w->cv.notify_one();
    return {};
  }
  try {
    queue_.push_back(std::move(work));
  } catch (const std::bad_alloc&) {
    return error("cannot queue the work: out of memory");
  }
  if (threads_ < max_threads_) {
    try {
      std::thread(&BlockingPool::worker, this).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      if (threads_ == 0) {
        queue_.pop_back();
        return error(std::string("cannot start a worker thread: ") + e.what());
      }
      // Some thread will take it once it is free.
    }
  }
  return {};
}

void BlockingPool::worker() {
  // Named so that operators (top -H) and tests can tell model work from the network threads.
  ::pthread_setname_np(::pthread_self(), "marvolin-work");
  std::function<void()> work;
  Idle me;
  std::unique_lock lock(mu_);
  for (;;) {
    if (work) {
      lock.unlock();
      // An escaped exception ends the item, not the thread (nor, through std::terminate, the
      // process).
      try {
        work();
      } catch (...) {
      }
      work = nullptr;  // release what the item holds before taking the lock again
      lock.lock();
    }
    if (!queue_.empty()) {
      work = std::move(queue_.front());
      queue_.pop_front();
      continue;
    }
    if (stopping_) break;
    me.woken = false;
    idle_.push_back(&me);
    const bool woke = me.cv.wait_for(lock, idle_timeout_, [&] { return me.woken; });
    if (!woke) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
      break;
    }
    work = std::move(me.work);  // empty when the pool is stopping
  }
  --threads_;
  // Notify under the lock: once it is released the destructor may return, and this thread
  // touches nothing of the pool afterwards.
  exit_cv_.notify_all();
}

}  // namespace marvolin::infer
