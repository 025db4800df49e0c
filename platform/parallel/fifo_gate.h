#pragma once
// Admission in arrival order: at most `limit` holders at once, the others wait their turn.
// Bounds the memory and CPU that concurrent calls take, however many are in flight.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace marvolin::parallel {

class FifoGate {
 public:
  explicit FifoGate(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Blocks until every earlier arrival has entered and a place is free.
  void enter() {
    std::unique_lock lk(m_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return ticket == serving_ && inside_ < limit_; });
    ++serving_;
    ++inside_;
    // The next ticket may also fit: let it check.
    cv_.notify_all();
  }
  void leave() {
    {
      std::lock_guard lk(m_);
      --inside_;
    }
    cv_.notify_all();
  }
  std::size_t limit() const { return limit_; }
  // Arrivals not yet let in.
  std::size_t waiting() {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
  }

  class Pass {
   public:
    explicit Pass(FifoGate& g) : g_(g) { g_.enter(); }
    ~Pass() { g_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    FifoGate& g_;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0, serving_ = 0;
  std::size_t inside_ = 0, limit_;
};

}  // namespace marvolin::parallel
