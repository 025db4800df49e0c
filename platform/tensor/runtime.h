#pragma once
// What an encoder computes with, handed to it when it is built instead of being fetched from
// globals inside a forward pass: the thread pool, the gate that bounds how many forwards run at
// once, the cache of their scratch buffers and the kernels of this CPU. Tests build their own
// (another pool size, another instruction set); the service uses the process's one.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/parallel/compute_pool.h"
#include "platform/parallel/fifo_gate.h"
#include "platform/tensor/kernels.h"
#include "platform/tensor/page_buffer.h"

namespace marvolin::tensor {

// The scratch of finished forwards, kept for the next ones: fresh pages per call cost a fault
// (and zeroing) each, and handing them back costs every core a TLB flush. At most `keep`
// buffers are kept (as many as forwards may run at once), so the cache never holds more than
// the busiest moment needed.
class ScratchCache {
 public:
  explicit ScratchCache(std::size_t keep) : keep_(keep) {}
  // A buffer of at least `bytes`: the smallest kept one that fits, or a fresh one (a kept one
  // is then dropped, so that kept and used buffers together stay within the limit).
  std::unique_ptr<PageBuffer> take(std::size_t bytes);
  // Keeps the largest buffers.
  void give(std::unique_ptr<PageBuffer> buffer);
  // Hands every kept buffer back to the system.
  void clear();

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<PageBuffer>> free_;
  std::size_t keep_;
};

struct Runtime {
  parallel::ComputePool& pool;
  parallel::FifoGate& gate;  // forwards computing at once, admitted in arrival order
  ScratchCache& scratch;
  const Kernels& kernels;

  // The process's own, shared by every model: the global pool, at most one forward per core at
  // once (two per core gave the same throughput with 8 calls in flight and ~60 MB more resident
  // memory), and the best kernels this CPU runs.
  static const Runtime& process();
};

}  // namespace marvolin::tensor
