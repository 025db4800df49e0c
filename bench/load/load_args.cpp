// Hand-written: a dozen options; a flags library would add a dependency for nothing.
#include "bench/load/load_args.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace marvolin::bench {

// Turns a command line into checked load options or into one error text that names the rejected
// input. The parser walks the arguments in option-value pairs, sends each value to a strict number
// parser or a string field, and stops at the first bad one. Once all pairs are read, check_options
// judges the combination, so options may come in any order. A request for help returns before that
// check.
const std::string_view kLoadUsage =
    "usage: bench_load --target HOST:PORT [options]\n"
    "Closed-loop load on marvolin.v1.InferenceService; prints one JSON line.\n"
    "  --kind embed|rerank|capabilities  call kind (default embed)\n"
    "  --texts N          texts per Embed call / documents per Rerank call (default 1)\n"
    "  --tokens N|MIN-MAX tokens per text incl. [CLS]/[SEP]; for rerank per query-document\n"
    "                     pair incl. its 3 specials; a range spreads lengths evenly (default 16)\n"
    "  --query-words N    rerank query length in tokens (default 8)\n"
    "  --concurrency N    calls in flight, one worker each (default 1)\n"
    "  --connections N    HTTP/2 connections shared round-robin by the workers (default 1)\n"
    "  --duration S       stop starting calls after S seconds\n"
    "  --calls N          stop after N calls in total (with --duration: whichever comes first)\n"
    "  --warmup N         unmeasured calls per worker first (default 1)\n"
    "  --pid PID          the server's process: report its CPU time and resident memory\n"
    "  --connect-timeout S  (default 5)   --call-timeout S  (default 120)\n"
    "  --model ID         the request's model field (default empty)\n";

namespace {

// The whole text must be consumed, so "3x" fails although from_chars reads the 3. A value too
// large for T comes back as an error code and is refused instead of wrapping.
template <class T>
Result<T> parse_uint(std::string_view name, std::string_view v) {
  T x{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size())
    return error(std::string(name) + ": not a whole number: '" + std::string(v) + "'");
  return x;
}

// from_chars also accepts "inf" and "nan" for a double, hence the isfinite test next to the sign
// test.
Result<double> parse_seconds(std::string_view name, std::string_view v) {
  double x = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(x) || x < 0)
    return error(std::string(name) + ": not a number of seconds: '" + std::string(v) + "'");
  return x;
}

}  // namespace

Result<LoadArgs> parse_load_args(std::span<const std::string_view> args) {
  LoadArgs out;
  auto& o = out.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Tested before the missing-value check because help takes no value.
    if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    }
    // The options below all take a value, so a last argument without one is an error whatever its
    // name.
    if (i + 1 >= args.size()) return error("unknown argument or missing value: '" + std::string(a) + "'");
    const std::string_view v = args[++i];
    Status ok;
    // The number type is deduced from the field, so the field's own range is the limit. On failure
    // the field keeps its value and the error waits in ok until the end of the iteration.
    auto set_uint = [&](auto& field) {
      auto r = parse_uint<std::remove_reference_t<decltype(field)>>(a, v);
      if (r) field = *r;
      else ok = error(r.error());
    };
    auto set_seconds = [&](double& field) {
      auto r = parse_seconds(a, v);
      if (r) field = *r;
      else ok = error(r.error());
    };
    if (a == "--target") {
      o.target = v;
    } else if (a == "--kind") {
      if (v == "embed") o.workload.kind = CallKind::embed;
      else if (v == "rerank") o.workload.kind = CallKind::rerank;
      else if (v == "capabilities") o.workload.kind = CallKind::capabilities;
      else ok = error("--kind: expected embed, rerank or capabilities, got '" + std::string(v) + "'");
    } else if (a == "--texts") {
      set_uint(o.workload.texts);
    } else if (a == "--tokens") {
      // "16" has no dash, so lo and hi are both 16; "16-256" splits into 16 and 256. "16-" leaves
      // an empty upper half, which parse_uint refuses. An inverted range such as "64-16" parses
      // here and is left to check_options.
      const auto dash = v.find('-');
      auto lo = parse_uint<std::size_t>(a, v.substr(0, dash));
      auto hi = dash == std::string_view::npos ? lo : parse_uint<std::size_t>(a, v.substr(dash + 1));
      if (!lo) ok = error(lo.error());
      else if (!hi) ok = error(hi.error());
      else {
        o.workload.min_tokens = *lo;
        o.workload.max_tokens = *hi;
      }
    } else if (a == "--query-words") {
      set_uint(o.workload.query_words);
    } else if (a == "--concurrency") {
      set_uint(o.concurrency);
    } else if (a == "--connections") {
      set_uint(o.connections);
    } else if (a == "--duration") {
      set_seconds(o.duration_s);
    } else if (a == "--calls") {
      set_uint(o.calls);
    } else if (a == "--warmup") {
      set_uint(o.warmup);
    } else if (a == "--pid") {
      // Parsed as a signed int, so "-3" gets through parse_uint and the test for a positive value
      // has to refuse it.
      auto r = parse_uint<int>(a, v);
      if (r && *r > 0) o.server_pid = *r;
      else ok = error("--pid: not a process id: '" + std::string(v) + "'");
    } else if (a == "--connect-timeout") {
      set_seconds(o.connect_timeout_s);
    } else if (a == "--call-timeout") {
      set_seconds(o.call_timeout_s);
    } else if (a == "--model") {
      o.model = v;
    } else {
      return error("unknown argument: '" + std::string(a) + "'");
    }
    if (!ok) return error(ok.error());
  }
  // Rules that span options, such as needing a duration or a call count, can be judged only after
  // the last argument.
  if (auto ok = check_options(o); !ok) return error(ok.error());
  return out;
}

}  // namespace marvolin::bench
