#pragma once
// The load client's command line.
#include <span>
#include <string>
#include <string_view>

#include "bench/load/load_client.h"
#include "platform/common/result.h"

namespace marvolin::bench {

extern const std::string_view kLoadUsage;

struct LoadArgs {
  LoadOptions options;
  bool help = false;
};

// `args` excludes the program name.
Result<LoadArgs> parse_load_args(std::span<const std::string_view> args);

}  // namespace marvolin::bench
