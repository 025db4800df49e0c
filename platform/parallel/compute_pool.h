#pragma once
// The process-wide pool that model work is spread over: one worker per core, the calling
// thread always takes part, idle workers join in. Shared by every call in flight.
#include <cstddef>
#include <functional>

namespace marvolin::parallel {

class ComputePool {
 public:
  // The process-wide pool (created on first use: hardware_concurrency() - 1 workers).
  static ComputePool& global();

  explicit ComputePool(std::size_t workers);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  // Runs fn(i) for every i in [0, n) and returns when all have run. The caller works on its
  // own indices; idle workers take the others. fn must not throw. Safe to call from any number
  // of threads at once, and from inside fn (the nested call then runs on the caller only).
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

  // Threads that can work on one call: the workers plus the caller.
  std::size_t concurrency() const;

 private:
  struct State;
  State* state_;
};

}  // namespace marvolin::parallel
