#pragma once
// Per-call limits of the service, read from the environment at start-up.
#include <cstddef>
#include <memory>
#include <string_view>

#include "marvolin-infer/src/service/idle_release.h"
#include "marvolin-infer/src/service/memory_budget.h"

#include "platform/common/result.h"

namespace marvolin::infer {

inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;
inline constexpr const char* kMaxResponseBytesVar = "MARVOLIN_MAX_RESPONSE_BYTES";
inline constexpr const char* kMemoryBudgetBytesVar = "MARVOLIN_MEMORY_BUDGET_BYTES";

struct ServiceLimits {
  // An Embed or Rerank call whose response would be larger fails at once with RESOURCE_EXHAUSTED.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
  // What calls in flight may hold at once; none: unbounded.
  std::shared_ptr<MemoryBudget> budget;
  // Told of every call's start and end, to give memory back once the process is quiet; none: off.
  std::shared_ptr<IdleRelease> idle_release;
};

// Estimates of what one call holds while it runs (texts, tokens, activations, response), known
// before any work.
std::size_t embed_call_bytes(std::size_t n, std::size_t text_bytes, std::size_t dim, std::size_t response_bytes);
std::size_t rerank_call_bytes(std::size_t n, std::size_t text_bytes, std::size_t query_bytes, std::size_t width,
                              std::size_t response_bytes);

// A byte count given in an environment variable: decimal digits only, above 0. The error names
// the variable and shows the value.
Result<std::size_t> parse_byte_count(std::string_view variable, std::string_view value);

// The limits, each from its variable when set, else its default (the budget: half of
// memory_available_to_process()).
Result<ServiceLimits> limits_from_environment();

}  // namespace marvolin::infer
