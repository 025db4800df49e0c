#pragma once
// Accounts for model calls: running totals per (provider, model, role, kind) and a window of
// recent latencies; failures are reported to the debug sink.
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace marvolin::memory::usage {

enum class LlmCallKind : std::uint8_t { Chat = 0, Structured = 1, Embed = 2, Rerank = 3 };
std::string_view display_name(LlmCallKind kind);

// How a key's cost was obtained; a higher level is better information.
enum class LlmCostSource : std::uint8_t { None = 0, Table = 1, Local = 2, Reported = 3 };

// Totals of one key. Sums saturate at the largest value instead of wrapping.
struct LlmUsageRow {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cost_micro_usd = 0;       // attributed cost, millionths of a US dollar
  std::uint64_t list_cost_micro_usd = 0;  // price-table cost, whatever was attributed
  LlmCostSource cost_source = LlmCostSource::None;  // highest level seen

  bool operator==(const LlmUsageRow&) const = default;
};

// Keys order by provider, model, role (byte-wise), then kind code.
struct UsageKey {
  std::string provider;
  std::string model;
  std::string role;
  LlmCallKind kind = LlmCallKind::Chat;

  bool operator==(const UsageKey&) const = default;
};

struct TimingSample {
  std::uint64_t at_ms = 0;       // usage clock when the call was recorded
  std::uint32_t latency_ms = 0;  // the call's duration
};

// Latency statistics of one key over the samples inside the window (nearest-rank percentiles).
struct LatencyStats {
  UsageKey key;
  std::uint64_t count = 0;
  std::uint32_t p50_ms = 0;
  std::uint32_t p95_ms = 0;
  std::uint32_t max_ms = 0;
};

inline constexpr std::uint64_t WINDOW_MS = 300000;         // five minutes
inline constexpr std::size_t MAX_SAMPLES_PER_KEY = 8192;

// Milliseconds of a monotonic clock since START, the instant of this function's first call.
std::uint64_t now_monotonic_ms();

class LlmUsageRegistry {
 public:
  using Clock = std::function<std::uint64_t()>;

  LlmUsageRegistry();                    // reads now_monotonic_ms
  explicit LlmUsageRegistry(Clock clock);  // for tests: a clock they drive

  // Books one call. Accepts every input; never throws short of running out of memory.
  void record(std::string_view provider, std::string_view model, std::string_view role, LlmCallKind kind,
              std::uint64_t input_tokens, std::uint64_t output_tokens, std::optional<double> reported_cost_usd,
              bool local, std::optional<std::string_view> error, std::uint64_t latency_ms);

  // Copies of the totals, in key order.
  std::vector<std::pair<UsageKey, LlmUsageRow>> rows() const;
  // Statistics over each key's samples no older than the window at the time of the call, in key
  // order; keys whose samples have all aged out are left out. Reading removes nothing.
  std::vector<LatencyStats> latency_stats() const;
  // The samples queued for one key, oldest first (also those past the window not yet removed).
  std::vector<TimingSample> samples(const UsageKey& key) const;

  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }

   private:
    template <class K>
    static std::tuple<std::string_view, std::string_view, std::string_view, std::uint8_t> view(const K& k) {
      return {k.provider, k.model, k.role, static_cast<std::uint8_t>(k.kind)};
    }
  };

 private:
  Clock clock_;
  // Two independent locks, never held together.
  mutable std::mutex rows_lock_;
  std::map<UsageKey, LlmUsageRow, KeyLess> rows_;
  mutable std::mutex timings_lock_;
  std::map<UsageKey, std::deque<TimingSample>, KeyLess> timings_;
};

// The process-wide registry, created empty on first use.
LlmUsageRegistry& GLOBAL();

// (input, output) price in US dollars per million tokens, or nothing.
std::optional<std::pair<double, double>> table_price_usd_per_mtok(std::string_view model);

}  // namespace marvolin::memory::usage
