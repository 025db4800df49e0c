#pragma once
// Where one call's time goes, by stage: the layers that tokenise, wait for admission and run
// the encoder add their time to per-thread running totals; whoever times the call takes the
// totals when the call's work ends. A call's work runs on one thread, so nothing is shared.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace marvolin::stages {

enum class Stage : std::uint8_t { Tokenize = 0, QueueWait = 1, Forward = 2 };
inline constexpr std::size_t kStageCount = 3;

using Clock = std::chrono::steady_clock;

struct Totals {
  std::array<Clock::duration, kStageCount> time{};
  std::uint64_t tokens = 0;  // tokens the tokenizer produced for the call
};

namespace detail {
inline thread_local Totals current{};
}

inline void add(Stage s, Clock::duration d) { detail::current.time[static_cast<std::size_t>(s)] += d; }
inline void add_since(Stage s, Clock::time_point from) { add(s, Clock::now() - from); }
inline void add_tokens(std::uint64_t n) { detail::current.tokens += n; }

// Returns this thread's totals and starts new ones.
inline Totals take() {
  Totals t = detail::current;
  detail::current = {};
  return t;
}

// Adds the time from construction to destruction to one stage.
class Timed {
 public:
  explicit Timed(Stage s) : stage_(s), from_(Clock::now()) {}
  ~Timed() { add_since(stage_, from_); }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  Stage stage_;
  Clock::time_point from_;
};

}  // namespace marvolin::stages
