/*
 * Reuses scratch buffers between forwards and builds the one runtime of the process. A buffer
 * leaves the cache in take() and belongs to the caller until give() brings it back.
 */
#include "platform/tensor/runtime.h"

#include <algorithm>

namespace marvolin::tensor {

std::unique_ptr<PageBuffer> ScratchCache::take(std::size_t bytes) {
  std::unique_ptr<PageBuffer> dropped;  // freed outside the lock
  {
    std::lock_guard lk(m_);
    auto best = free_.end();
    // Best fit: with 8, 32 and 16 MiB kept, a request for 10 takes the 16 and leaves the 32 for a
    // larger one.
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if ((*it)->size() >= bytes && (best == free_.end() || (*it)->size() < (*best)->size())) best = it;
    if (best != free_.end()) {
      auto buffer = std::move(*best);
      free_.erase(best);
      buffer->use(bytes);
      return buffer;
    }
    if (!free_.empty()) {
      dropped = std::move(free_.back());
      free_.pop_back();
    }
  }
  dropped.reset();
  return std::make_unique<PageBuffer>(bytes);
}

void ScratchCache::give(std::unique_ptr<PageBuffer> buffer) {
  std::lock_guard lk(m_);
  free_.push_back(std::move(buffer));
  if (free_.size() > keep_) {
    auto smallest =
        std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) { return a->size() < b->size(); });
    free_.erase(smallest);
  }
}

void ScratchCache::clear() {
  std::vector<std::unique_ptr<PageBuffer>> dropped;  // freed outside the lock
  // Declared after the vector, so the lock is released first and the buffers are unmapped without
  // it.
  std::lock_guard lk(m_);
  dropped.swap(free_);
}

const Runtime& Runtime::process() {
  // The order matters: the cache takes its size from the gate, and the runtime holds references to
  // both.
  static parallel::FifoGate gate(parallel::ComputePool::global().concurrency());
  static ScratchCache scratch(gate.limit());
  static const Runtime runtime{parallel::ComputePool::global(), gate, scratch, tensor::kernels()};
  return runtime;
}

}  // namespace marvolin::tensor
