// A shared pointer behind a reader-writer lock; nothing in the standard library offers the slot itself.
#include "marvolin-memory/src/debug_sink/debug_sink.h"

#include <mutex>
#include <utility>

namespace marvolin::memory::debug_sink {

// std::shared_mutex cannot be left unusable by a failing holder (unlike a poisoned lock): the write
// side is held only to swap a pointer, which cannot throw, so there is no "global sink poisoned" state.
SinkSlot& global_slot() {
  // Intentionally never destroyed: threads still emitting during process exit keep a valid slot.
  static SinkSlot* const SLOT = new SinkSlot{{}, std::make_shared<NoopSink>()};
  return *SLOT;
}

std::shared_ptr<DebugSink> global_sink() {
  SinkSlot& slot = global_slot();
  std::shared_lock read(slot.lock);
  return slot.sink;
}

std::shared_ptr<DebugSink> set_global_sink(std::shared_ptr<DebugSink> sink) {
  if (!sink) sink = std::make_shared<NoopSink>();
  SinkSlot& slot = global_slot();
  std::unique_lock write(slot.lock);
  std::swap(slot.sink, sink);
  return sink;  // released by the caller, outside the lock
}

}  // namespace marvolin::memory::debug_sink
