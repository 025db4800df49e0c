#pragma once
// The memory that calls in flight may hold at once. Each call asks for its estimate before its
// model work; a call that does not fit the remainder waits, in arrival order, until it does. A
// call asking for more than the whole budget is granted all of it, so it runs alone. Nothing is
// ever refused for want of memory: calls wait instead.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace marvolin::infer {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held until it is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Blocks until every earlier request has been granted and `bytes` (at most the capacity) fit.
  // The budget must outlive the lease.
  Lease acquire(std::size_t bytes);

  // Read-only figures, e.g. for metrics.
  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  void release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
};

// The memory this process may use: the cgroup's limit where one is set (v2 memory.max or v1
// memory.limit_in_bytes, the smallest along the process's cgroup path), else physical memory.
std::size_t memory_available_to_process();

}  // namespace marvolin::infer
