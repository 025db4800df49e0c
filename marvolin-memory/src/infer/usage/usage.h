#pragma once
// Accounts for model calls: running totals per (provider, model, role, kind) and a window of
// recent latencies; failures are reported to the debug sink.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marvolin::infer::usage {

enum class LlmCallKind : std::uint8_t { Chat = 0, Structured = 1, Embed = 2, Rerank = 3 };
std::string_view display_name(LlmCallKind kind);

class LlmUsageRegistry {
 public:
  void record(std::string_view provider, std::string_view model, std::string_view role, LlmCallKind kind,
              std::uint64_t input_tokens, std::uint64_t output_tokens, std::optional<double> reported_cost_usd,
              bool local, std::optional<std::string_view> error, std::uint64_t latency_ms);
  // (the implementation adds the rows, the timings and the read side)
};

// The process-wide registry, created empty on first use.
LlmUsageRegistry& GLOBAL();

// (input, output) price in US dollars per million tokens, or nothing.
std::optional<std::pair<double, double>> table_price_usd_per_mtok(std::string_view model);

}  // namespace marvolin::infer::usage
