#include "marvolin-infer/src/service/limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "marvolin-infer/src/cli/quoted.h"

namespace marvolin::infer {

Result<std::size_t> parse_byte_count(std::string_view variable, std::string_view value) {
  std::size_t n = 0;
  bool ok = !value.empty();
  for (char c : value) {
    if (c < '0' || c > '9' || n > (SIZE_MAX - static_cast<std::size_t>(c - '0')) / 10) {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || n == 0)
    return error(std::string(variable) + "=" + cli::quoted(value) + ": expected a whole number of bytes above 0");
  return n;
}

Result<ServiceLimits> limits_from_environment() {
  ServiceLimits limits;
  if (const char* v = std::getenv(kMaxResponseBytesVar)) {
    auto n = parse_byte_count(kMaxResponseBytesVar, v);
    if (!n) return error(n.error());
    limits.max_response_bytes = *n;
  }
  std::size_t budget = memory_available_to_process() / 2;
  if (const char* v = std::getenv(kMemoryBudgetBytesVar)) {
    auto n = parse_byte_count(kMemoryBudgetBytesVar, v);
    if (!n) return error(n.error());
    budget = *n;
  }
  limits.budget = std::make_shared<MemoryBudget>(budget);
  return limits;
}

namespace {

// Generous per-item and per-token figures: the texts are held twice (the inputs and the
// model's copy), a token costs its id, type, position and mask plus the encoding's offsets, and
// a token in the encoder about six rows of the model's width (hidden states, the fused
// projections, attention output). Activations are bounded by the token group of one forward
// pass (8,192 tokens for the embedder, 32 pairs of at most 512 tokens for the reranker).
constexpr std::size_t kPerItem = 2 * sizeof(std::string) + 128;
constexpr std::size_t kPerToken = 32;
constexpr std::size_t kGroupTokens = 8192;

std::size_t saturating(std::initializer_list<long double> parts) {
  long double total = 0;
  for (long double p : parts) total += p;
  return total >= static_cast<long double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(total);
}

}  // namespace

std::size_t embed_call_bytes(std::size_t n, std::size_t text_bytes, std::size_t dim, std::size_t response_bytes) {
  // Upper bound on tokens: one per byte plus the two special tokens of each text.
  const long double tokens = static_cast<long double>(text_bytes) + 2.0L * n;
  const long double group = std::min<long double>(tokens, kGroupTokens);
  return saturating({static_cast<long double>(response_bytes), 2.0L * text_bytes, static_cast<long double>(n) * kPerItem,
                     tokens * kPerToken, group * 6.0L * dim * sizeof(float)});
}

std::size_t rerank_call_bytes(std::size_t n, std::size_t text_bytes, std::size_t query_bytes, std::size_t width,
                              std::size_t response_bytes) {
  const long double chunk_tokens = std::min<long double>(32.0L * 512, 32.0L * (query_bytes + 3) + text_bytes);
  return saturating({static_cast<long double>(response_bytes), 2.0L * text_bytes, static_cast<long double>(n) * kPerItem,
                     chunk_tokens * kPerToken, chunk_tokens * 6.0L * width * sizeof(float)});
}

}  // namespace marvolin::infer
