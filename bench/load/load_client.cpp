// Hand-written: a closed loop with exact token accounting and server-side /proc figures is
// specific to this service; general load tools (ghz and the like) know neither.
#include "bench/load/load_client.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "marvolin/v1/inference.grpc.pb.h"

namespace marvolin::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = marvolin::v1;

// Drives the server from a pool of threads and turns the outcome into one JSON line. run_load
// opens the channels, lets every worker warm up, samples the server process, then releases the
// workers together through a latch. Each worker draws call numbers from a shared counter, builds
// the content with make_call and times call_once, keeping its results local until it leaves. The
// first failure sets a shared stop flag that the workers poll between calls. After the join the
// latencies are sorted, which percentile_ms and report_json rely on.
std::string_view code_name(grpc::StatusCode c) {
  switch (c) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "CANCELLED";
    case grpc::UNKNOWN: return "UNKNOWN";
    case grpc::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::NOT_FOUND: return "NOT_FOUND";
    case grpc::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::ABORTED: return "ABORTED";
    case grpc::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::INTERNAL: return "INTERNAL";
    case grpc::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::DATA_LOSS: return "DATA_LOSS";
    case grpc::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "?";
  }
}

std::string failed(std::string_view method, const grpc::Status& s) {
  return std::string(method) + " failed: " + std::string(code_name(s.error_code())) + ": " + s.error_message();
}

// One call of the workload; the answer is checked for its shape, not its numbers.
Status call_once(v1::InferenceService::Stub& stub, const LoadOptions& o, const CallContent& c) {
  // A ClientContext serves a single RPC, so each call builds a new one.
  grpc::ClientContext ctx;
  // gRPC deadlines are wall-clock time points.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                          std::chrono::duration<double>(o.call_timeout_s)));
  switch (o.workload.kind) {
    case CallKind::embed: {
      v1::EmbedRequest req;
      for (const auto& t : c.texts) req.add_texts(t);
      req.set_model(o.model);
      v1::EmbedResponse resp;
      auto s = stub.Embed(&ctx, req, &resp);
      if (!s.ok()) return error(failed("Embed", s));
      // A reply with status OK but 3 vectors for 4 texts counts as a failed call, so it ends the
      // run instead of entering the figures.
      if (static_cast<std::size_t>(resp.embeddings_size()) != c.texts.size())
        return error("Embed answered " + std::to_string(resp.embeddings_size()) + " vectors for " +
                     std::to_string(c.texts.size()) + " texts");
      return {};
    }
    case CallKind::rerank: {
      v1::RerankRequest req;
      req.set_query(c.query);
      for (const auto& t : c.texts) req.add_documents(t);
      req.set_model(o.model);
      v1::RerankResponse resp;
      auto s = stub.Rerank(&ctx, req, &resp);
      if (!s.ok()) return error(failed("Rerank", s));
      if (static_cast<std::size_t>(resp.scores_size()) != c.texts.size())
        return error("Rerank answered " + std::to_string(resp.scores_size()) + " scores for " +
                     std::to_string(c.texts.size()) + " documents");
      return {};
    }
    case CallKind::capabilities: {
      v1::GetCapabilitiesRequest req;
      v1::GetCapabilitiesResponse resp;
      auto s = stub.GetCapabilities(&ctx, req, &resp);
      if (!s.ok()) return error(failed("GetCapabilities", s));
      return {};
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return error("unknown call kind");
}

// Reads to the end of the stream without asking for a size first, since files under /proc report a
// size of 0.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value in kB of a "Name:   123 kB" line of /proc/<pid>/status.
std::uint64_t status_kb(const std::string& status, std::string_view name) {
  // A name that is absent gives 0, not an error; kernel threads, for example, have no Vm lines.
  auto at = status.find(std::string(name) + ":");
  if (at == std::string::npos) return 0;
  // Skips the name and its colon; strtoull then passes over the blanks and stops at " kB".
  return std::strtoull(status.c_str() + at + name.size() + 1, nullptr, 10);
}

// Rounds to three decimals: 1.23456 becomes 1234.56, then 1235, then 1.235.
double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

}  // namespace

// Used by the command line parser and again by run_load, so options built directly in code meet
// the same rules.
Status check_options(const LoadOptions& o) {
  if (o.target.empty()) return error("the target address is missing");
  if (o.concurrency == 0) return error("the concurrency must be at least 1");
  if (o.connections == 0) return error("the number of connections must be at least 1");
  // A duration of 0 is fine with a call count. A negative one with a call count passes this line
  // and is refused by the next.
  if (o.duration_s <= 0 && o.calls == 0) return error("give a duration or a number of calls");
  if (o.duration_s < 0 || o.duration_s > 3600) return error("the duration must be between 0 and 3600 seconds");
  if (o.connect_timeout_s <= 0 || o.call_timeout_s <= 0) return error("timeouts must be positive");
  return check_workload(o.workload);
}

Result<ProcessSample> sample_process(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  auto stat = read_file(dir + "/stat");
  auto status = read_file(dir + "/status");
  if (!stat || !status) return error("cannot read " + dir + " (is the process running?)");
  // The command name in parentheses may hold spaces; the fields after it are plain numbers.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return error("unexpected format of " + dir + "/stat");
  // The cut is at the last ')', because a command name may itself contain one: in "77 (a) b) S 1"
  // the fields start at S.
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> f;
  for (std::string x; fields >> x;) f.push_back(x);
  // After the name: state is field 3 of the line; utime and stime are fields 14 and 15.
  if (f.size() < 13) return error("unexpected format of " + dir + "/stat");
  // The kernel counts CPU time in clock ticks; at 100 ticks per second, 250 user and 50 system
  // ticks make 3 seconds.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessSample s;
  // f[0] is field 3 of the line, so field n sits at f[n - 3]: 14 gives 11 and 15 gives 12. That is
  // why at least 13 entries are required.
  s.cpu_s = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / tick;
  s.rss_kb = status_kb(*status, "VmRSS");
  s.hwm_kb = status_kb(*status, "VmHWM");
  return s;
}

// Needs latencies_ms in ascending order. With 20 values, p = 95 gives rank 19 and index 18. The
// clamp turns the rank 0 of p = 0 into 1, so the index cannot underflow.
double LoadReport::percentile_ms(double p) const {
  if (latencies_ms.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(latencies_ms.size())));
  return latencies_ms[std::clamp<std::size_t>(rank, 1, latencies_ms.size()) - 1];
}

Result<LoadReport> run_load(const LoadOptions& o) {
  if (auto ok = check_options(o); !ok) return error(ok.error());

  // Distinct arguments and a local subchannel pool give each channel its own connection.
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  // One deadline covers all channels: ten connections with a 5 second timeout share those 5
  // seconds.
  const auto connect_deadline =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             std::chrono::duration<double>(o.connect_timeout_s));
  for (unsigned i = 0; i < o.connections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("marvolin.bench.connection", static_cast<int>(i));
    // -1 lifts gRPC's message size limit, whose default for received messages is 4 MB; a large
    // batch of vectors could exceed it.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto ch = grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
    // Connecting here keeps connection set-up out of the warm-up and the measured latencies.
    if (!ch->WaitForConnected(connect_deadline))
      {
      std::ostringstream t;
      t << o.connect_timeout_s;
      return error("cannot connect to " + o.target + " within " + t.str() + " s");
    }
    channels.push_back(std::move(ch));
  }

  LoadReport report;
  std::mutex mu;  // guards report.error, report.latencies_ms, report.tokens
  // Polled between calls; a call already in flight is not cancelled and runs to its answer or its
  // own deadline.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> next_call{0};
  std::atomic<unsigned> running{o.concurrency};
  std::latch warmed(o.concurrency);
  std::latch go(1);
  // A plain variable: the main thread writes it before releasing go, and workers read it only
  // after waiting on go. Without a duration it stays at max and is never reached.
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point start{}, last_end{};  // last_end: when the last measured call answered

  // Only the first error text is kept; later failures just set the flag again.
  auto fail = [&](std::string text) {
    std::lock_guard l(mu);
    if (!report.error) report.error = std::move(text);
    stop = true;
  };

  std::vector<std::thread> workers;
  for (unsigned w = 0; w < o.concurrency; ++w) {
    // w is captured by value because the loop changes it. The rest is captured by reference, which
    // holds because the workers are joined before run_load returns.
    workers.emplace_back([&, w] {
      // With 4 workers and 2 channels, workers 0 and 2 share the first. Channels beyond the number
      // of workers carry no calls.
      auto stub = v1::InferenceService::NewStub(channels[w % channels.size()]);
      // Warm-up calls take their content from a range the measured calls never reach.
      for (unsigned i = 0; i < o.warmup && !stop; ++i) {
        // Each worker has its own block of numbers: with a warm-up of 2, worker 1 uses offsets 2
        // and 3.
        auto c = make_call(o.workload, (std::uint64_t{1} << 62) + std::uint64_t{w} * o.warmup + i);
        if (auto s = call_once(*stub, o, c); !s) fail("warm-up: " + s.error());
      }
      // Counted down even after a failed warm-up; otherwise the main thread would wait on warmed
      // forever.
      warmed.count_down();
      go.wait();
      std::vector<double> lat;
      std::uint64_t tokens = 0;
      while (!stop) {
        // With calls = 25 the numbers 0 to 24 are sent, and a worker that draws 25 or more leaves.
        // The limit is therefore exact for any number of workers.
        const std::uint64_t n = next_call++;
        if (o.calls && n >= o.calls) break;
        // Checked only before a call starts, so a call begun just before the deadline still
        // completes and is counted.
        if (Clock::now() >= deadline) break;
        auto c = make_call(o.workload, n);
        // The content is built before the clock is read, so its cost stays out of the latency.
        const auto t0 = Clock::now();
        auto s = call_once(*stub, o, c);
        const auto t1 = Clock::now();
        if (!s) {
          fail(s.error());
          break;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        tokens += c.tokens;
      }
      {
        // Each worker merges once, after its last call, so the lock is never contended between its
        // timed calls.
        std::lock_guard l(mu);
        last_end = std::max(last_end, Clock::now());
        report.latencies_ms.insert(report.latencies_ms.end(), lat.begin(), lat.end());
        report.tokens += tokens;
      }
      --running;
    });
  }

  warmed.wait();
  // Sampled after the warm-up, so the CPU time spent on it is not charged to the run. If the
  // sample fails, stop is set and the released workers leave without a measured call.
  if (o.server_pid) {
    auto s = sample_process(*o.server_pid);
    if (!s) {
      fail(s.error());
    } else {
      report.server_before = *s;
      report.server_rss_max_kb = s->rss_kb;
    }
  }
  start = Clock::now();
  if (o.duration_s > 0)
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration_s));
  // Must come after start and deadline are set, and must happen on the failure path too, or the
  // workers could not be joined.
  go.count_down();
  // Resident size is sampled while the calls run: VmHWM alone would include start-up peaks.
  while (running > 0) {
    // The polling delay does not enter the reported time, which ends at last_end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (o.server_pid && report.server_before) {
      if (auto s = sample_process(*o.server_pid)) report.server_rss_max_kb = std::max(report.server_rss_max_kb, s->rss_kb);
    }
  }
  for (auto& t : workers) t.join();
  report.seconds = std::chrono::duration<double>(std::max(last_end, start) - start).count();
  // The workers are joined, so report.error is read and written here without the lock. An earlier
  // error takes precedence over a failed sample.
  if (o.server_pid && report.server_before) {
    auto s = sample_process(*o.server_pid);
    if (s) {
      report.server_after = *s;
      report.server_rss_max_kb = std::max(report.server_rss_max_kb, s->rss_kb);
    } else if (!report.error) {
      report.error = s.error();
    }
  }
  report.calls = report.latencies_ms.size();
  std::sort(report.latencies_ms.begin(), report.latencies_ms.end());
  return report;
}

// ordered_json keeps the insertion order, so the order of the assignments is the order of the keys
// in the line.
std::string report_json(const LoadOptions& o, const LoadReport& r) {
  nlohmann::ordered_json j;
  j["kind"] = kind_name(o.workload.kind);
  j["target"] = o.target;
  // A capabilities call sends no texts, so its shape is left out.
  if (o.workload.kind != CallKind::capabilities) {
    j["texts"] = o.workload.texts;
    j["tokens_min"] = o.workload.min_tokens;
    j["tokens_max"] = o.workload.max_tokens;
    if (o.workload.kind == CallKind::rerank) j["query_words"] = o.workload.query_words;
  }
  j["concurrency"] = o.concurrency;
  j["connections"] = o.connections;
  j["calls"] = r.calls;
  j["tokens"] = r.tokens;
  j["seconds"] = round3(r.seconds);
  j["calls_per_s"] = round3(r.calls_per_s());
  j["tokens_per_s"] = round3(r.tokens_per_s());
  j["p50_ms"] = round3(r.percentile_ms(50));
  j["p95_ms"] = round3(r.percentile_ms(95));
  j["max_ms"] = round3(r.latencies_ms.empty() ? 0 : r.latencies_ms.back());
  j["errors"] = r.error ? 1 : 0;
  if (r.error) j["error"] = *r.error;
  if (o.server_pid) {
    j["server_pid"] = *o.server_pid;
    if (r.server_before && r.server_after) {
      // CPU seconds over elapsed seconds gives the average number of busy cores: 4 CPU seconds in
      // a 2 second run is 2 cores.
      const double cpu = r.server_after->cpu_s - r.server_before->cpu_s;
      j["server_cpu_s"] = round3(cpu);
      j["server_cpu_cores"] = round3(r.seconds > 0 ? cpu / r.seconds : 0);
      j["server_vm_hwm_mb"] = round3(r.server_after->hwm_kb / 1024.0);
      j["server_rss_max_mb"] = round3(r.server_rss_max_kb / 1024.0);
    }
  }
  // Texts from the server may hold any bytes: replace invalid UTF-8 rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace marvolin::bench
