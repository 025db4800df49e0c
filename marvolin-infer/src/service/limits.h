#pragma once
// Per-call limits of the service, read from the environment at start-up.
#include <cstddef>
#include <string_view>

#include "platform/common/result.h"

namespace marvolin::infer {

inline constexpr std::size_t kDefaultMaxResponseBytes = std::size_t{64} << 20;
inline constexpr const char* kMaxResponseBytesVar = "MARVOLIN_MAX_RESPONSE_BYTES";

struct ServiceLimits {
  // An Embed or Rerank call whose response would be larger fails at once with RESOURCE_EXHAUSTED.
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
};

// A byte count given in an environment variable: decimal digits only, above 0. The error names
// the variable and shows the value.
Result<std::size_t> parse_byte_count(std::string_view variable, std::string_view value);

// The limits, each from its variable when set, else its default.
Result<ServiceLimits> limits_from_environment();

}  // namespace marvolin::infer
