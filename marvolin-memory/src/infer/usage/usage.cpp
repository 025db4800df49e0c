// Per-key call accounting with a built-in price table; small enough that no library fits better.
#include "marvolin-memory/src/infer/usage/usage.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "marvolin-memory/src/debug_sink/debug_sink.h"
#include "platform/blake3/blake3.h"

namespace marvolin::memory::usage {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A model-name prefix in lower case, with its prices in US dollars per million input and output
// tokens.
struct PriceRow {
  std::string_view key;
  double input;
  double output;
};

// Row order matters only between keys of equal length, as the lookup takes the longest match. The
// array size must equal the number of rows: a surplus element would have an empty key, which is a
// prefix of every name, and would give unknown models a price of 0.
constexpr std::array<PriceRow, 26> PRICE_TABLE = {{
    {"gpt-5.6-sol", 5.0, 30.0},
    {"gpt-5.6-terra", 2.5, 15.0},
    {"gpt-5.6-luna", 1.0, 6.0},
    {"gpt-5.6", 5.0, 30.0},
    {"gpt-5.5", 5.0, 30.0},
    {"gpt-5.4-mini", 0.75, 4.5},
    {"gpt-5.4-nano", 0.2, 1.25},
    {"gpt-5.4", 2.5, 15.0},
    {"gpt-5-mini", 0.25, 2.0},
    {"gpt-5-nano", 0.05, 0.4},
    {"gpt-5", 1.25, 10.0},
    {"gpt-4.1-mini", 0.4, 1.6},
    {"gpt-4.1-nano", 0.1, 0.4},
    {"gpt-4.1", 2.0, 8.0},
    {"gpt-4o-mini", 0.15, 0.6},
    {"gpt-4o", 2.5, 10.0},
    {"o3", 2.0, 8.0},
    {"o4-mini", 1.1, 4.4},
    {"text-embedding-3-small", 0.02, 0.0},
    {"text-embedding-3-large", 0.13, 0.0},
    {"text-embedding-ada-002", 0.1, 0.0},
    {"claude-opus-4", 15.0, 75.0},
    {"claude-sonnet-4", 3.0, 15.0},
    {"claude-haiku-4", 1.0, 5.0},
    {"claude-3-5-haiku", 0.8, 4.0},
    {"granite-4.1-8b", 0.05, 0.1},
}};

// The lookup key of a call without copying its texts.
struct KeyView {
  std::string_view provider;
  std::string_view model;
  std::string_view role;
  LlmCallKind kind;
};

// The views in a KeyView last only as long as the caller's strings, so a key is copied here before
// a map stores it.
UsageKey owned(const KeyView& k) { return UsageKey{std::string(k.provider), std::string(k.model), std::string(k.role), k.kind}; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? U64_MAX : sum;
}

// A non-negative, non-NaN double to an unsigned count, saturating at the largest value.
std::uint64_t to_u64_saturating(double v) {
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 0.
  if (!(v > 0)) return 0;
  // Converting a double outside the target's range is undefined behaviour, so the bound is tested
  // first. It is 2^64 because U64_MAX itself has no exact double.
  if (v >= 18446744073709551616.0) return U64_MAX;  // 2^64
  return static_cast<std::uint64_t>(v);
}

std::uint64_t list_cost_micro_usd(const std::optional<std::pair<double, double>>& price, std::uint64_t input_tokens,
                                  std::uint64_t output_tokens) {
  if (!price) return 0;
  // Dollars per million tokens times tokens is already millionths of a dollar, so no scaling is
  // needed. At 2.5 and 15.0, 1000 input and 200 output tokens give 2500 + 3000 = 5500, or $0.0055.
  double v = price->first * static_cast<double>(input_tokens) + price->second * static_cast<double>(output_tokens);
  if (v < 0) v = 0;
  return to_u64_saturating(std::round(v));  // std::round: halves away from zero
}

std::uint64_t reported_cost_micro_usd(double usd) {
  if (std::isnan(usd) || usd < 0) usd = 0;
  // Fractions are dropped here, whereas the list cost is rounded: 0.0000019 dollars becomes 1.9
  // and is booked as 1. An infinite amount saturates.
  return to_u64_saturating(std::trunc(usd * 1000000.0));
}

// Hashes the call's key but not the error text, so different failures of one key share a
// fingerprint. Changing the tag, the field order or a display_name changes the fingerprints.
debug_sink::Fingerprint error_fingerprint(const KeyView& k) {
  blake3::Hasher h;
  h.update(std::string_view("marvolin.llm.usage.error.v1"));
  h.update(k.provider);
  h.update(k.model);
  h.update(k.role);
  h.update(display_name(k.kind));
  const blake3::Digest d = h.finalize();
  debug_sink::Fingerprint f = 0;
  for (int i = 15; i >= 0; --i) f = (f << 8) | d[static_cast<std::size_t>(i)];  // byte 0 least significant
  return f;
}

void emit_failure(const KeyView& k, std::string_view error) {
  std::shared_ptr<debug_sink::DebugSink> sink = debug_sink::global_sink();
  // Only the displayed text gets the dash; the fingerprint is computed from the role as given.
  const std::string_view shown_role = k.role.empty() ? std::string_view("-") : k.role;
  constexpr std::string_view DOT = " \u00B7 ";
  debug_sink::DebugEvent event;
  event.fingerprint = error_fingerprint(k);
  event.title.append("llm error").append(DOT).append(shown_role).append(DOT).append(k.model);
  event.detail.append("provider=").append(k.provider).append(DOT).append("role=").append(shown_role).append(DOT)
      .append("kind=").append(display_name(k.kind));
  event.error_text = std::string(error);
  event.number = 0;
  event.codes = {1, 5, 21};
  sink->emit(std::move(event));
}

}  // namespace

std::string_view display_name(LlmCallKind kind) {
  switch (kind) {
    case LlmCallKind::Chat: return "chat";
    case LlmCallKind::Structured: return "structured";
    case LlmCallKind::Embed: return "embed";
    case LlmCallKind::Rerank: return "rerank";
  }
  return "unknown";  // only for a value cast from outside the four codes
}

// Finds the longest table key that starts the lowercased name or the part after its last slash.
// "openai/GPT-4o-mini-x" has the tail "gpt-4o-mini-x", which matches both "gpt-4o" and
// "gpt-4o-mini"; the longer key wins and gives 0.15 and 0.6.
std::optional<std::pair<double, double>> table_price_usd_per_mtok(std::string_view model) {
  std::string lowered(model);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view whole(lowered);
  const std::size_t slash = whole.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? whole : whole.substr(slash + 1);

  const PriceRow* best = nullptr;
  for (const PriceRow& row : PRICE_TABLE) {
    if (!whole.starts_with(row.key) && !tail.starts_with(row.key)) continue;
    if (best == nullptr || row.key.size() > best->key.size()) best = &row;  // ties keep the earlier row
  }
  if (best == nullptr) return std::nullopt;
  return std::pair{best->input, best->output};
}

std::uint64_t now_monotonic_ms() {
  using std::chrono::steady_clock;
  // Initialised once, even when several threads make the first call together, and before the clock
  // is read again below, so elapsed is not negative.
  static const steady_clock::time_point START = steady_clock::now();
  const auto elapsed = steady_clock::now() - START;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // Whole seconds and the remainder are converted separately, and the remainder is cut to
  // milliseconds: 2.3456789 s gives 2000 + 345 = 2345.
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

LlmUsageRegistry::LlmUsageRegistry() : clock_(now_monotonic_ms) {}

// Calling an empty std::function throws, so an empty clock is replaced by the default one.
LlmUsageRegistry::LlmUsageRegistry(Clock clock) : clock_(clock ? std::move(clock) : Clock(now_monotonic_ms)) {}

// A std::mutex is never "poisoned": a holder that fails releases it while unwinding, and the work
// under both locks is map lookups and integer additions, so no state is left half-updated.
void LlmUsageRegistry::record(std::string_view provider, std::string_view model, std::string_view role,
                              LlmCallKind kind, std::uint64_t input_tokens, std::uint64_t output_tokens,
                              std::optional<double> reported_cost_usd, bool local,
                              std::optional<std::string_view> error, std::uint64_t latency_ms) {
  const KeyView key{provider, model, role, kind};

  const auto price = table_price_usd_per_mtok(model);
  // Computed for every call because the row keeps the list cost even when the attributed cost
  // comes from elsewhere.
  const std::uint64_t list_cost = list_cost_micro_usd(price, input_tokens, output_tokens);
  std::uint64_t cost = 0;
  LlmCostSource source = LlmCostSource::None;
  // A reported cost takes precedence even for a local call. A local call without one is attributed
  // 0, and an unpriced remote call also costs 0 but leaves the source at None.
  if (reported_cost_usd) {
    cost = reported_cost_micro_usd(*reported_cost_usd);
    source = LlmCostSource::Reported;
  } else if (local) {
    source = LlmCostSource::Local;
  } else {
    cost = list_cost;
    source = price ? LlmCostSource::Table : LlmCostSource::None;
  }

  {
    std::lock_guard lock(rows_lock_);
    // The map compares a KeyView directly, so a call under a known key copies no strings.
    // lower_bound gives the first entry not less than the key; if the key sorts before that entry
    // it is absent, and the same position serves as the insertion hint.
    auto it = rows_.lower_bound(key);
    if (it == rows_.end() || KeyLess{}(key, it->first)) it = rows_.emplace_hint(it, owned(key), LlmUsageRow{});
    LlmUsageRow& row = it->second;
    row.calls += 1;
    if (error) row.errors += 1;
    row.input_tokens = sat_add(row.input_tokens, input_tokens);
    row.output_tokens = sat_add(row.output_tokens, output_tokens);
    row.cost_micro_usd = sat_add(row.cost_micro_usd, cost);
    row.list_cost_micro_usd = sat_add(row.list_cost_micro_usd, list_cost);
    // Relies on the numeric order of LlmCostSource; renumbering its values would change which
    // source a row ends up showing.
    if (source > row.cost_source) row.cost_source = source;
  }

  const std::uint64_t now = clock_();
  // Clamped because the unsigned subtraction would wrap during the first five minutes: at 100000
  // the cutoff is 0, at 400000 it is 100000.
  const std::uint64_t cutoff = now < WINDOW_MS ? 0 : now - WINDOW_MS;
  // Capped before narrowing, so a huge latency becomes the 32-bit maximum instead of wrapping to a
  // small number.
  const auto latency = static_cast<std::uint32_t>(std::min<std::uint64_t>(latency_ms, 4294967295u));
  {
    std::lock_guard lock(timings_lock_);
    auto it = timings_.lower_bound(key);
    if (it == timings_.end() || KeyLess{}(key, it->first)) {
      it = timings_.emplace_hint(it, owned(key), std::deque<TimingSample>{});
    }
    auto& queue = it->second;
    while (!queue.empty() && queue.front().at_ms < cutoff) queue.pop_front();
    // Makes room for the new sample, so a queue holds at most MAX_SAMPLES_PER_KEY. For a busy key
    // the statistics may therefore cover less than the full window.
    if (queue.size() >= MAX_SAMPLES_PER_KEY) queue.pop_front();
    queue.push_back(TimingSample{now, latency});
  }

  // Done after both locks are released, so a slow sink does not hold up other threads that are
  // recording.
  if (error) emit_failure(key, *error);
}

std::vector<std::pair<UsageKey, LlmUsageRow>> LlmUsageRegistry::rows() const {
  std::lock_guard lock(rows_lock_);
  return {rows_.begin(), rows_.end()};
}

std::vector<TimingSample> LlmUsageRegistry::samples(const UsageKey& key) const {
  std::lock_guard lock(timings_lock_);
  auto it = timings_.find(key);
  // An unknown key yields an empty list and creates no entry.
  if (it == timings_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<LatencyStats> LlmUsageRegistry::latency_stats() const {
  const std::uint64_t now = clock_();
  const std::uint64_t cutoff = now < WINDOW_MS ? 0 : now - WINDOW_MS;
  std::vector<std::pair<UsageKey, std::vector<std::uint32_t>>> windows;
  {
    std::lock_guard lock(timings_lock_);
    for (const auto& [key, queue] : timings_) {
      std::vector<std::uint32_t> latencies;
      for (const TimingSample& s : queue) {
        // Filtered again here because record prunes only the queue of the key it books, so an idle
        // key still holds aged samples.
        if (s.at_ms >= cutoff) latencies.push_back(s.latency_ms);
      }
      // Leaving out empty lists also guarantees that rank and back() below have at least one
      // element.
      if (!latencies.empty()) windows.emplace_back(key, std::move(latencies));
    }
  }
  // Sorting happens outside the lock.
  std::vector<LatencyStats> out;
  out.reserve(windows.size());
  for (auto& [key, latencies] : windows) {
    std::sort(latencies.begin(), latencies.end());
    const std::size_t n = latencies.size();
    // Rounds n * percent / 100 up to a 1-based rank, then subtracts 1 for the index. With 10
    // samples, p50 is (500 + 99) / 100 = 5, index 4, and p95 is 1049 / 100 = 10, index 9, the
    // maximum.
    auto rank = [&](std::size_t percent) { return latencies[(n * percent + 99) / 100 - 1]; };
    out.push_back(LatencyStats{std::move(key), n, rank(50), rank(95), latencies.back()});
  }
  return out;
}

LlmUsageRegistry& GLOBAL() {
  // Intentionally never destroyed: threads still recording during process exit keep a valid registry.
  static LlmUsageRegistry* const REGISTRY = new LlmUsageRegistry();
  return *REGISTRY;
}

}  // namespace marvolin::memory::usage
