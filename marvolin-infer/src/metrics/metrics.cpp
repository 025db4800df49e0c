/*
 * Collects the server's counters and histograms in one process-wide Registry and turns them into a
 * metrics page on request. The interceptor factory attaches a CallInterceptor to each call of a
 * known method, which reports the call's start and end; work_done adds texts, tokens and stage
 * times separately. These paths touch only relaxed atomics, while the start-up facts and gauges
 * sit behind a mutex that render() takes for its second half. As the atomics are read one by one,
 * a page is not a snapshot of a single instant.
 */
#include "marvolin-infer/src/metrics/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "marvolin-memory/src/infer/usage/usage.h"
#include "marvolin-infer/src/metrics/exposition.h"

namespace marvolin::infer::metrics {
namespace {

using stages::Clock;

// Upper bounds in seconds: 100 µs to 60 s, so that both a tokenizer pass and a minute-long
// call fall into a bucket of their own size.
constexpr std::array<double, 18> kBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Keeps a separate count per bucket, so an observation touches one counter; the cumulative form
// the format wants is worked out in write().
class Histogram {
 public:
  void observe(Clock::duration d) {
    const double s = seconds(d);
    // lower_bound finds the first bound not below s, which matches the inclusive meaning of "le":
    // 0.003 s goes to index 5 (0.005), and exactly 0.005 s goes there too. 75 s is past the last
    // bound and yields index 18, the overflow slot.
    const auto at = std::lower_bound(kBounds.begin(), kBounds.end(), s) - kBounds.begin();
    counts_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // Whole nanoseconds allow a single integer add. A negative duration counts as 0, since its
    // unsigned cast would be a huge number.
    sum_ns_.fetch_add(ns > 0 ? static_cast<std::uint64_t>(ns) : 0, std::memory_order_relaxed);
  }

  // The count is the sum of the buckets read, so _count and the +Inf bucket always agree.
  void write(ExpositionWriter& w, std::string_view name, std::initializer_list<Label> labels) const {
    const std::string bucket = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      // Running total over the buckets: counts of 2, 0 and 3 are written as 2, 2 and 5.
      cumulative += counts_[i].load(std::memory_order_relaxed);
      // The label holds only a view of format_value's temporary string, which lives until the end
      // of this statement.
      w.sample(bucket, labels, {"le", format_value(kBounds[i])}, static_cast<double>(cumulative));
    }
    cumulative += counts_[kBounds.size()].load(std::memory_order_relaxed);
    w.sample(bucket, labels, {"le", "+Inf"}, static_cast<double>(cumulative));
    // The sum is loaded apart from the buckets, so a scrape during an observation may show it in
    // one and not yet in the other.
    w.sample(std::string(name) + "_sum", labels, static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9);
    w.sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
  }

 private:
  // One slot more than there are bounds, for durations above 60 s.
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

constexpr std::size_t kMethods = 3;
constexpr std::size_t kKinds = 2;
constexpr std::size_t kCodes = 17;  // gRPC status codes 0 to 16
// Indexed by the value of Method, and also compared with the call path by the interceptor factory,
// so order and spelling must follow both the enum and the service definition.
constexpr std::array<const char*, kMethods> kMethodNames = {"GetCapabilities", "Embed", "Rerank"};
// Indexed by the value of Kind; the order must follow the enum.
constexpr std::array<const char*, kKinds> kKindNames = {"embed", "rerank"};
// Indexed by the numeric status code, so an entry's position is its meaning: 5 is NOT_FOUND.
constexpr std::array<const char*, kCodes> kCodeNames = {
    "OK",      "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",          "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED"};

struct Gauge {
  std::string name;
  std::string help;
  std::function<std::optional<double>()> read;
};

// The atomics are updated by calls without a lock. The strings and vectors below fixed_mu are read
// and written only with it held.
struct Registry {
  std::array<std::array<std::atomic<std::uint64_t>, kCodes>, kMethods> requests{};
  std::array<Histogram, kMethods> duration;
  std::atomic<std::int64_t> in_flight{0};
  // Indexed by kind first, then by stage.
  std::array<std::array<Histogram, stages::kStageCount>, kKinds> stage;
  std::array<std::atomic<std::uint64_t>, kKinds> texts{};
  std::array<std::atomic<std::uint64_t>, kKinds> tokens{};

  // Set at start-up; never touched by calls.
  std::mutex fixed_mu;
  std::string version, instruction_set;
  std::vector<ModelInfo> models;
  std::vector<Gauge> gauges;
};

Registry& registry() {
  // Created on first use, with initialization that the language makes thread-safe, so callers need
  // not care about the order of static initialization.
  static Registry r;
  return r;
}

std::size_t index(Method m) { return static_cast<std::size_t>(m); }
std::size_t index(Kind k) { return static_cast<std::size_t>(k); }

void write_process(ExpositionWriter& w) {
  long pages_resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    // The second field of statm is the resident size in pages, hence the multiplication by the
    // page size below. If the file cannot be read, 0 is reported.
    if (std::fscanf(f, "%ld %ld", &size, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  w.sample("process_resident_memory_bytes", {}, static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // User and system time added up, seconds and microseconds apart: 1 s 600000 µs plus 0 s 700000
  // µs gives 1 + 1.3 = 2.3.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  w.sample("process_cpu_seconds_total", {}, cpu);
}

void write_usage(ExpositionWriter& w) {
  // Fetched once, so that the counter families below are written from the same set of rows.
  const auto rows = memory::usage::GLOBAL().rows();
  struct Field {
    const char* name;
    const char* help;
    double (*value)(const memory::usage::LlmUsageRow&);
  };
  // One entry per metric family. The lambdas capture nothing and so convert to plain function
  // pointers, which lets the table be constexpr. Costs are held in millionths of a dollar: 2500000
  // is written as 2.5.
  static constexpr Field fields[] = {
      {"marvolin_usage_calls_total", "Model calls booked by the usage registry.",
       [](const memory::usage::LlmUsageRow& r) { return static_cast<double>(r.calls); }},
      {"marvolin_usage_errors_total", "Model calls booked with an error.",
       [](const memory::usage::LlmUsageRow& r) { return static_cast<double>(r.errors); }},
      {"marvolin_usage_input_tokens_total", "Input tokens booked (the registry's estimate).",
       [](const memory::usage::LlmUsageRow& r) { return static_cast<double>(r.input_tokens); }},
      {"marvolin_usage_output_tokens_total", "Output tokens booked.",
       [](const memory::usage::LlmUsageRow& r) { return static_cast<double>(r.output_tokens); }},
      {"marvolin_usage_cost_usd_total", "Attributed cost in US dollars.",
       [](const memory::usage::LlmUsageRow& r) { return static_cast<double>(r.cost_micro_usd) / 1e6; }},
      {"marvolin_usage_list_cost_usd_total", "Cost at price-table prices in US dollars.",
       [](const memory::usage::LlmUsageRow& r) { return static_cast<double>(r.list_cost_micro_usd) / 1e6; }},
  };
  // Families are the outer loop because a family's samples must stay together under its header.
  for (const auto& f : fields) {
    w.family(f.name, "counter", f.help);
    for (const auto& [key, row] : rows)
      w.sample(f.name,
               {{"provider", key.provider}, {"model", key.model}, {"role", key.role}, {"kind", memory::usage::display_name(key.kind)}},
               f.value(row));
  }
  // One result feeds both percentile families. Its values are in milliseconds, so 250 is written
  // as 0.25 seconds.
  const auto stats = memory::usage::GLOBAL().latency_stats();
  w.family("marvolin_usage_latency_p50_seconds", "gauge", "Median call latency over the last five minutes.");
  for (const auto& s : stats)
    w.sample("marvolin_usage_latency_p50_seconds",
             {{"provider", s.key.provider}, {"model", s.key.model}, {"role", s.key.role}, {"kind", memory::usage::display_name(s.key.kind)}},
             s.p50_ms / 1000.0);
  w.family("marvolin_usage_latency_p95_seconds", "gauge", "95th percentile call latency over the last five minutes.");
  for (const auto& s : stats)
    w.sample("marvolin_usage_latency_p95_seconds",
             {{"provider", s.key.provider}, {"model", s.key.model}, {"role", s.key.role}, {"kind", memory::usage::display_name(s.key.kind)}},
             s.p95_ms / 1000.0);
}

// Lives as long as one call. The constructor reports the start, and either Intercept or the
// destructor reports the end; finished_ makes sure that only one of them does, which keeps the
// in-flight gauge balanced.
class CallInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit CallInterceptor(Method m) : method_(m), start_(Clock::now()) { call_started(m); }
  ~CallInterceptor() override {
    // A call that ends without sending a status (its client went away first) counts as cancelled.
    if (!finished_) call_finished(method_, 1, Clock::now() - start_);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Intercept runs for several batches of a call, and only the one about to send the status
    // carries the final code.
    if (!finished_ &&
        methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      finished_ = true;
      call_finished(method_, methods->GetSendStatus().error_code(), Clock::now() - start_);
    }
    // Needed for each batch, whether or not it was counted: without it gRPC would not carry on
    // with the call.
    methods->Proceed();
  }

 private:
  Method method_;
  Clock::time_point start_;
  bool finished_ = false;
};

class CallInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // Returning nullptr leaves the call without this interceptor; a returned object is owned and
  // deleted by gRPC. "/marvolin.v1.InferenceService/Embed" is cut to "Embed", matches entry 1 and
  // becomes Method::Embed. The rest of the path must match in full.
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    const char* path = info->method();
    if (!path) return nullptr;
    const std::string_view p(path);
    constexpr std::string_view prefix = "/marvolin.v1.InferenceService/";
    if (!p.starts_with(prefix)) return nullptr;
    const std::string_view name = p.substr(prefix.size());
    for (std::size_t i = 0; i < kMethods; ++i)
      if (name == kMethodNames[i]) return new CallInterceptor(static_cast<Method>(i));
    return nullptr;
  }
};

}  // namespace

void set_build(std::string version, std::string instruction_set) {
  auto& r = registry();
  std::lock_guard lock(r.fixed_mu);
  r.version = std::move(version);
  r.instruction_set = std::move(instruction_set);
}

// Appends, so call it once per model. Token and text totals are kept by kind, not by model: two
// entries of the same kind would both show the same total.
void set_model(ModelInfo model) {
  auto& r = registry();
  std::lock_guard lock(r.fixed_mu);
  r.models.push_back(std::move(model));
}

// The callback runs inside render() with fixed_mu held. It must not call render(), set_build(),
// set_model() or add_gauge(), because the mutex is not recursive and the thread would block on
// itself.
void add_gauge(std::string name, std::string help, std::function<std::optional<double>()> read) {
  auto& r = registry();
  std::lock_guard lock(r.fixed_mu);
  r.gauges.push_back({std::move(name), std::move(help), std::move(read)});
}

// The gauge covers the methods together, so the method is not used. Pair each call with one
// call_finished(), which takes the count down again.
void call_started(Method method) {
  (void)method;
  registry().in_flight.fetch_add(1, std::memory_order_relaxed);
}

void call_finished(Method method, int code, Clock::duration elapsed) {
  auto& r = registry();
  // Codes outside 0 to 16 are booked as 2 (UNKNOWN), so that -1 or 99 cannot index past the array.
  const std::size_t c = code >= 0 && static_cast<std::size_t>(code) < kCodes ? static_cast<std::size_t>(code) : 2;
  r.requests[index(method)][c].fetch_add(1, std::memory_order_relaxed);
  r.duration[index(method)].observe(elapsed);
  r.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void work_done(Kind kind, std::size_t texts, const stages::Totals& totals) {
  auto& r = registry();
  r.texts[index(kind)].fetch_add(texts, std::memory_order_relaxed);
  r.tokens[index(kind)].fetch_add(totals.tokens, std::memory_order_relaxed);
  // Each stage gets one observation per call of work_done; a stage that took no time lands in the
  // first bucket.
  for (std::size_t s = 0; s < stages::kStageCount; ++s) r.stage[index(kind)][s].observe(totals.time[s]);
}

std::string render() {
  auto& r = registry();
  ExpositionWriter w;

  w.family("marvolin_requests_total", "counter", "Calls of marvolin.v1.InferenceService by method and status code.");
  for (std::size_t m = 0; m < kMethods; ++m)
    for (std::size_t c = 0; c < kCodes; ++c) {
      const auto n = r.requests[m][c].load(std::memory_order_relaxed);
      // Codes not seen yet are left out, which saves most of the 3 × 17 = 51 possible samples. OK
      // is written even at 0, so each method has a series from the first scrape.
      if (n != 0 || c == 0) w.sample("marvolin_requests_total", {{"method", kMethodNames[m]}, {"code", kCodeNames[c]}}, static_cast<double>(n));
    }
  w.family("marvolin_request_duration_seconds", "histogram", "Time from a call's arrival to its status, by method.");
  for (std::size_t m = 0; m < kMethods; ++m) r.duration[m].write(w, "marvolin_request_duration_seconds", {{"method", kMethodNames[m]}});
  w.family("marvolin_calls_in_flight", "gauge", "Calls received and not yet answered.");
  w.sample("marvolin_calls_in_flight", {}, static_cast<double>(r.in_flight.load(std::memory_order_relaxed)));

  // Entry s names the stage with index s in Totals::time, so the order must follow the stage
  // numbering.
  static constexpr std::array<std::pair<const char*, const char*>, stages::kStageCount> kStageFamilies = {{
      {"marvolin_tokenize_seconds", "Time a call spent tokenizing its texts."},
      {"marvolin_queue_wait_seconds", "Time a call waited for a worker thread and for compute admission."},
      {"marvolin_forward_seconds", "Time a call spent running the encoder."},
  }};
  // The loops run the other way round from the array's indexes, so that both kinds stand under one
  // family header.
  for (std::size_t s = 0; s < stages::kStageCount; ++s) {
    w.family(kStageFamilies[s].first, "histogram", kStageFamilies[s].second);
    for (std::size_t k = 0; k < kKinds; ++k) r.stage[k][s].write(w, kStageFamilies[s].first, {{"kind", kKindNames[k]}});
  }

  // Held until the function returns, as the labels below are views into the registry's strings.
  // Slow gauge callbacks therefore hold up the setters, but not the recording of calls.
  std::lock_guard lock(r.fixed_mu);
  w.family("marvolin_tokens_total", "counter", "Tokens produced by the tokenizer for model work.");
  // A kind's totals show up only once a model of that kind has been registered.
  for (const auto& m : r.models)
    w.sample("marvolin_tokens_total", {{"model", m.repo}, {"kind", kKindNames[index(m.kind)]}},
             static_cast<double>(r.tokens[index(m.kind)].load(std::memory_order_relaxed)));
  w.family("marvolin_texts_total", "counter", "Texts embedded and documents scored.");
  for (const auto& m : r.models)
    w.sample("marvolin_texts_total", {{"model", m.repo}, {"kind", kKindNames[index(m.kind)]}},
             static_cast<double>(r.texts[index(m.kind)].load(std::memory_order_relaxed)));

  w.family("marvolin_build_info", "gauge", "Always 1; the labels show the version and the kernels in use.");
  w.sample("marvolin_build_info", {{"version", r.version}, {"instruction_set", r.instruction_set}}, 1);
  w.family("marvolin_model_info", "gauge", "Always 1 per loaded model; the labels describe it.");
  for (const auto& m : r.models) {
    // Needs a named string, because the label keeps only a view of it.
    const std::string dim = std::to_string(m.dim);
    w.sample("marvolin_model_info", {{"role", m.kind == Kind::Embed ? "embedder" : "reranker"}, {"repo", m.repo}, {"dim", dim}}, 1);
  }
  for (const auto& g : r.gauges) {
    w.family(g.name, "gauge", g.help);
    // When the callback has no value, the header lines still appear, without a sample.
    if (auto v = g.read()) w.sample(g.name, {}, *v);
  }

  write_usage(w);
  write_process(w);
  return w.take();
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> make_call_interceptor_factory() {
  return std::make_unique<CallInterceptorFactory>();
}

}  // namespace marvolin::infer::metrics
