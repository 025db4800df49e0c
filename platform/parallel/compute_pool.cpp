#include "platform/parallel/compute_pool.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace marvolin::parallel {
namespace {

struct Job {
  std::size_t n;
  const std::function<void(std::size_t)>* fn;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex m;
  std::condition_variable cv;

  // Claims and runs one index; false when none is left.
  bool run_one() {
    std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= n) return false;
    (*fn)(i);
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      std::lock_guard lk(m);
      cv.notify_all();
    }
    return true;
  }
};

thread_local bool in_pool_task = false;

// How long a thread polls before it sleeps. A forward pass hands work to the pool tens of
// times; waking a sleeping thread costs more than most of those pieces of work on a virtual
// machine, so threads poll for about that long between them, and sleep between calls.
constexpr auto kSpin = std::chrono::microseconds(200);

// Polls ready() until it holds (true) or kSpin has passed (false).
template <class Ready>
bool spin_until(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      _mm_pause();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

}  // namespace

struct ComputePool::State {
  std::mutex m;
  std::condition_variable cv;
  std::list<std::shared_ptr<Job>> jobs;  // jobs with indices left, served round-robin
  std::size_t callers = 0;               // threads inside a top-level parallel_for
  std::size_t limit = 1;                 // workers + 1: the cores the pool may use
  bool stop = false;
  std::vector<std::thread> threads;
  // Copies of jobs.size(), callers and stop that polling threads read without the lock.
  std::atomic<std::size_t> open_jobs{0}, active_callers{0};
  std::atomic<bool> stopping{false};

  // Workers only fill cores that callers leave idle: with as many calls in flight as cores,
  // each call runs on its own thread and nothing is handed off.
  bool may_work() const { return stop || (!jobs.empty() && callers < limit); }
  bool may_work_unlocked() const {
    return stopping.load(std::memory_order_relaxed) ||
           (open_jobs.load(std::memory_order_relaxed) > 0 && active_callers.load(std::memory_order_relaxed) < limit);
  }
  void publish() {
    open_jobs.store(jobs.size(), std::memory_order_relaxed);
    active_callers.store(callers, std::memory_order_relaxed);
  }

  void worker() {
    in_pool_task = true;
    std::unique_lock lk(m);
    for (;;) {
      if (!may_work()) {
        lk.unlock();
        spin_until([&] { return may_work_unlocked(); });
        lk.lock();
        cv.wait(lk, [&] { return may_work(); });
      }
      if (stop) return;
      auto job = jobs.front();
      jobs.pop_front();
      jobs.push_back(job);  // the next worker takes the next call's job
      lk.unlock();
      bool ran = job->run_one();
      lk.lock();
      if (!ran) {
        jobs.remove(job);
        publish();
      }
    }
  }
};

ComputePool& ComputePool::global() {
  static ComputePool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

ComputePool::ComputePool(std::size_t workers) : state_(new State) {
  state_->limit = workers + 1;
  for (std::size_t i = 0; i < workers; ++i) state_->threads.emplace_back([s = state_] { s->worker(); });
}

ComputePool::~ComputePool() {
  {
    std::lock_guard lk(state_->m);
    state_->stop = true;
    state_->stopping = true;
  }
  state_->cv.notify_all();
  for (auto& t : state_->threads) t.join();
  delete state_;
}

std::size_t ComputePool::concurrency() const { return state_->threads.size() + 1; }

void ComputePool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || state_->threads.empty() || in_pool_task) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto job = std::make_shared<Job>();
  job->n = n;
  job->fn = &fn;
  {
    std::lock_guard lk(state_->m);
    state_->jobs.push_back(job);
    ++state_->callers;
    state_->publish();
  }
  state_->cv.notify_all();
  bool was_in_task = in_pool_task;
  in_pool_task = true;
  while (job->run_one()) {
  }
  in_pool_task = was_in_task;
  bool wake = false;
  {
    std::lock_guard lk(state_->m);
    state_->jobs.remove(job);
    --state_->callers;
    state_->publish();
    wake = !state_->jobs.empty();
  }
  if (wake) state_->cv.notify_all();  // a core may have come free for the other calls' work
  // The last pieces are usually nearly done: poll for them before sleeping.
  if (spin_until([&] { return job->done.load(std::memory_order_acquire) == n; })) return;
  std::unique_lock lk(job->m);
  job->cv.wait(lk, [&] { return job->done.load(std::memory_order_acquire) == n; });
}

}  // namespace marvolin::parallel
