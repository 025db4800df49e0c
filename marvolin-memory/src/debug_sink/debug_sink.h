#pragma once
// The process-wide receiver of diagnostic events: emitters build a DebugEvent, take the current
// sink from global_sink() and hand the event to it.
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

namespace marvolin::memory::debug_sink {

using Fingerprint = unsigned __int128;

// One diagnostic event. title, detail and error_text have fixed roles; the meaning of `extra`,
// `number` and `codes` belongs to the emitter and the sinks that understand it.
struct DebugEvent {
  std::string title;       // one line
  std::string detail;      // one line
  std::string error_text;  // the error's text
  std::array<std::string, 7> extra{};
  Fingerprint fingerprint = 0;  // equal for all events from the same source
  std::uint64_t number = 0;
  std::array<std::uint8_t, 3> codes{};
};

// A receiver of events. emit may be called from several threads at once and must not throw.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  virtual void emit(DebugEvent event) = 0;
  // Whether the sink wants events; emitters may skip building them when it does not.
  virtual bool enabled() const { return false; }
};

// Discards every event.
class NoopSink final : public DebugSink {
 public:
  void emit(DebugEvent) override {}
};

// The slot holding the current sink; SLOT inside global_slot() is created on first use, once.
struct SinkSlot {
  std::shared_mutex lock;
  std::shared_ptr<DebugSink> sink;
};
SinkSlot& global_slot();

// A new reference to the current sink (a NoopSink unless another was installed). No lock is held
// once it returns, so a slow sink never blocks other callers.
std::shared_ptr<DebugSink> global_sink();

// Installs `sink` as the current sink and returns the previous one; null installs a new NoopSink.
std::shared_ptr<DebugSink> set_global_sink(std::shared_ptr<DebugSink> sink);

}  // namespace marvolin::memory::debug_sink
