#pragma once
// A closed-loop gRPC load client: `concurrency` workers each send their next call as soon as
// the previous one answers, for a fixed time or number of calls.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/load/workload.h"
#include "platform/common/result.h"

namespace marvolin::bench {

struct LoadOptions {
  std::string target;  // host:port
  Workload workload;
  unsigned concurrency = 1;
  unsigned connections = 1;    // HTTP/2 connections the workers share (round-robin)
  double duration_s = 0;       // stop starting calls after this long (0: no time limit)
  std::uint64_t calls = 0;     // stop after this many calls in total (0: no count limit)
  unsigned warmup = 1;         // unmeasured calls per worker before the clock starts
  std::optional<int> server_pid;
  double connect_timeout_s = 5;
  double call_timeout_s = 120;
  std::string model;           // the request's model field ("" accepts the loaded one)
};

Status check_options(const LoadOptions& o);

// Reads the server's CPU time and memory from /proc.
struct ProcessSample {
  double cpu_s = 0;             // user + system
  std::uint64_t rss_kb = 0;     // VmRSS
  std::uint64_t hwm_kb = 0;     // VmHWM: peak resident size over the process's life
};
Result<ProcessSample> sample_process(int pid);

struct LoadReport {
  std::uint64_t calls = 0;       // measured calls that succeeded
  std::uint64_t tokens = 0;      // real tokens of those calls
  double seconds = 0;            // from the clock's start until the last measured call ended
  std::vector<double> latencies_ms;  // one per measured call, sorted
  std::optional<std::string> error;  // the first failed call (the run stops at it)
  std::optional<ProcessSample> server_before, server_after;
  std::uint64_t server_rss_max_kb = 0;  // largest VmRSS sampled during the run

  double calls_per_s() const { return seconds > 0 ? calls / seconds : 0; }
  double tokens_per_s() const { return seconds > 0 ? tokens / seconds : 0; }
  // Nearest-rank percentile of the latencies (0 when there are none).
  double percentile_ms(double p) const;
};

// Connects (waiting at most connect_timeout_s), warms up, runs. A connection failure is an error;
// a failed call ends the run and is reported in LoadReport::error.
Result<LoadReport> run_load(const LoadOptions& o);

// The report as one line of JSON (no line feed).
std::string report_json(const LoadOptions& o, const LoadReport& r);

}  // namespace marvolin::bench
