#include "marvolin-infer/src/service/limits.h"

#include <cstdlib>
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
  return limits;
}

}  // namespace marvolin::infer
