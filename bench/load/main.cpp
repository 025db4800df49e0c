// bench_load: runs one closed-loop workload against a running server and prints one JSON line.
#include <grpc/support/log.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "bench/load/load_args.h"
#include "bench/load/load_client.h"

namespace {
// Parses the arguments, runs the load and prints the JSON line on stdout, with errors on stderr.
// The exit code is 0 for success or help, 1 for a failed run and 2 for a bad command line. This
// callback drops gRPC's own log output.
void quiet(gpr_log_func_args*) {}
}  // namespace

int main(int argc, char** argv) {
  using namespace marvolin::bench;
  gpr_set_log_function(quiet);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_load_args(args);
  if (!parsed) {
    std::fprintf(stderr, "bench_load: %s\n%.*s", parsed.error().c_str(), static_cast<int>(kLoadUsage.size()),
                 kLoadUsage.data());
    return 2;
  }
  if (parsed->help) {
    std::fwrite(kLoadUsage.data(), 1, kLoadUsage.size(), stdout);
    return 0;
  }
  const auto& o = parsed->options;
  auto report = run_load(o);
  if (!report) {
    std::fprintf(stderr, "bench_load: %s\n", report.error().c_str());
    return 1;
  }
  // A run cut short by a failed call still prints its report; puts adds the line feed.
  std::puts(report_json(o, *report).c_str());
  if (report->error) std::fprintf(stderr, "bench_load: %s\n", report->error->c_str());
  return report->error ? 1 : 0;
}
