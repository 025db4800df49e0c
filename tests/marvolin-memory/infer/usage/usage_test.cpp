/*
 * Checks how LLM calls are priced, summed per key, timed over a sliding window and reported as
 * debug events on failure. Most tests build their own registry with a clock they control, push
 * calls through record(), then read the result back through rows(), samples() or latency_stats().
 * The window tests move a fixture variable to make time pass, so they need no sleeping. The event
 * tests swap a capturing sink into the process-wide slot and put the old one back afterwards, so
 * they share global state and must not overlap with other users of that slot.
 */
#include "marvolin-memory/src/infer/usage/usage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "marvolin-memory/src/debug_sink/debug_sink.h"

namespace marvolin::memory::usage {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
using Price = std::optional<std::pair<double, double>>;

TEST(PriceTable, LookupCases) {
  struct Case {
    const char* model;
    Price price;
  };
  const Case cases[] = {
      {"GPT-4o-mini-2024-07-18", std::pair{0.15, 0.6}},  // lowered; the longer key beats "gpt-4o"
      {"some-org/gpt-4.1", std::pair{2.0, 8.0}},          // matched on the tail
      {"o3-mini", std::pair{2.0, 8.0}},                   // only "o3" matches
      {"gpt-5.1", std::pair{1.25, 10.0}},                 // only "gpt-5" matches
      {"some-org/claude-sonnet-4-preview", std::pair{3.0, 15.0}},
      {"gpt-4o/x", std::pair{2.5, 10.0}},  // matched on the whole text
      {"a/gpt-5-mini", std::pair{0.25, 2.0}},
      {"gpt-5.6-terra-x", std::pair{2.5, 15.0}},
      {"gpt-5.6-lunar", std::pair{1.0, 6.0}},
      {"gpt-5.6x", std::pair{5.0, 30.0}},
      {"GRANITE-4.1-8B-instruct", std::pair{0.05, 0.1}},
      {"x/y/text-embedding-3-large", std::pair{0.13, 0.0}},
      {"gpt-4o-mini/o3", std::pair{0.15, 0.6}},  // whole-text key longer than tail key
      {"o3/gpt-4.1-nano", std::pair{0.1, 0.4}},  // tail key longer than whole-text key
      // Equally long keys, one on the whole text and one on the tail: the earlier row wins.
      {"gpt-4.1/gpt-5.5", std::pair{5.0, 30.0}},
      {"gpt-5.5/gpt-4.1", std::pair{5.0, 30.0}},
      {"claude-3-5-sonnet", std::nullopt},
      {"thenlper/gte-small", std::nullopt},
      {"a/b/", std::nullopt},
      {"", std::nullopt},
      {"x-gpt-4o", std::nullopt},     // keys are prefixes, not substrings
      {"\xC3\x96gpt-4o", std::nullopt},  // non-ASCII bytes are not lowered or skipped
  };
  for (const auto& c : cases) EXPECT_EQ(table_price_usd_per_mtok(c.model), c.price) << c.model;
}

// Records into a fresh registry and returns the one row.
LlmUsageRow record_once(std::string_view model, std::uint64_t in, std::uint64_t out, std::optional<double> reported,
                        bool local) {
  // The clock stands still at 0, so ageing plays no part in what comes back.
  LlmUsageRegistry r([] { return std::uint64_t{0}; });
  r.record("p", model, "role", LlmCallKind::Chat, in, out, reported, local, std::nullopt, 1);
  const auto rows = r.rows();
  // ASSERT_EQ can't be used here because it needs a function returning void; if the registry were
  // empty, at(0) would throw rather than read out of bounds.
  EXPECT_EQ(rows.size(), 1u);
  return rows.at(0).second;
}

// Separates the two costs in a row: the attributed cost depends on who paid, while the list cost
// comes from the price table alone. A reported price takes precedence over the local flag, and the
// local flag over the table.
TEST(UsageCost, AttributedAndListCosts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const char* model;
    std::uint64_t in, out;
    std::optional<double> reported;
    bool local;
    std::uint64_t cost, list;
    LlmCostSource source;
  };
  // A price in USD per million tokens is the same number in micro-USD per token, so 1 input and 3
  // output tokens of gpt-4o cost 1 * 2.5 + 3 * 10 = 32.5, rounded to 33. Table costs round half
  // away from zero, but reported ones truncate: 0.0000019 USD is 1.9 micro-USD and becomes 1. NaN
  // and negative reports count as 0 yet keep the Reported source, and values too large for 64 bits
  // stop at U64_MAX.
  const Case cases[] = {
      {"table", "gpt-4o", 1000, 0, std::nullopt, false, 2500, 2500, LlmCostSource::Table},
      {"local keeps the list cost", "gpt-4o", 1000, 0, std::nullopt, true, 0, 2500, LlmCostSource::Local},
      {"input and output prices", "gpt-4o", 1, 3, std::nullopt, false, 33, 33, LlmCostSource::Table},  // 32.5
      {"reported", "gpt-4o", 1000, 0, 0.5, false, 500000, 2500, LlmCostSource::Reported},
      {"reported beats local", "gpt-4o", 1000, 0, 0.5, true, 500000, 2500, LlmCostSource::Reported},
      {"reported NaN", "gpt-4o", 0, 0, nan, false, 0, 0, LlmCostSource::Reported},
      {"reported negative", "gpt-4o", 0, 0, -3.0, false, 0, 0, LlmCostSource::Reported},
      {"reported -inf", "m", 0, 0, -inf, false, 0, 0, LlmCostSource::Reported},
      {"reported truncates", "m", 0, 0, 0.0000019, false, 1, 0, LlmCostSource::Reported},
      {"reported saturates", "m", 0, 0, 1e30, false, U64_MAX, 0, LlmCostSource::Reported},
      {"reported +inf saturates", "m", 0, 0, inf, false, U64_MAX, 0, LlmCostSource::Reported},
      {"half rounds up", "gpt-5.4-mini", 2, 0, std::nullopt, false, 2, 2, LlmCostSource::Table},       // 1.5
      {"half away from zero, not to even", "granite-4.1-8b", 50, 0, std::nullopt, false, 3, 3, LlmCostSource::Table},  // 2.5
      {"below half rounds down", "text-embedding-3-small", 24, 0, std::nullopt, false, 0, 0, LlmCostSource::Table},  // 0.48
      {"zero-priced output", "text-embedding-3-small", 0, 1000000, std::nullopt, false, 0, 0, LlmCostSource::Table},
      {"list cost saturates", "claude-opus-4", U64_MAX, U64_MAX, std::nullopt, false, U64_MAX, U64_MAX,
       LlmCostSource::Table},
      {"no price", "thenlper/gte-small", 1000, 10, std::nullopt, false, 0, 0, LlmCostSource::None},
      {"no price, local", "thenlper/gte-small", 1000, 10, std::nullopt, true, 0, 0, LlmCostSource::Local},
  };
  for (const auto& c : cases) {
    const LlmUsageRow row = record_once(c.model, c.in, c.out, c.reported, c.local);
    EXPECT_EQ(row.cost_micro_usd, c.cost) << c.name;
    EXPECT_EQ(row.list_cost_micro_usd, c.list) << c.name;
    EXPECT_EQ(row.cost_source, c.source) << c.name;
    // Token counts must come through unchanged even in the cases where the cost saturates or no
    // price is known.
    EXPECT_EQ(row.input_tokens, c.in) << c.name;
    EXPECT_EQ(row.output_tokens, c.out) << c.name;
  }
}

// Three calls share one key but get their cost from a report, the table and the local flag in
// turn. The row must keep the strongest source seen, so the two later calls may not pull it down
// from Reported.
TEST(UsageRows, CountsPerKeyAndSourceOnlyRises) {
  LlmUsageRegistry r([] { return std::uint64_t{0}; });
  r.record("p", "gpt-4o", "a", LlmCallKind::Chat, 1000, 0, 0.5, false, std::nullopt, 1);
  r.record("p", "gpt-4o", "a", LlmCallKind::Chat, 1000, 0, std::nullopt, false, "boom", 1);  // table, lower
  r.record("p", "gpt-4o", "a", LlmCallKind::Chat, 1000, 0, std::nullopt, true, std::nullopt, 1);
  // These two calls differ only in kind, which is enough to give them separate rows.
  r.record("p", "thenlper/gte-small", "", LlmCallKind::Embed, 4, 0, std::nullopt, false, std::nullopt, 1);
  r.record("p", "thenlper/gte-small", "", LlmCallKind::Rerank, 4, 0, std::nullopt, false, std::nullopt, 1);

  const auto rows = r.rows();
  ASSERT_EQ(rows.size(), 3u);
  // Key order: provider, model, role, then kind code.
  EXPECT_EQ(rows[0].first, (UsageKey{"p", "gpt-4o", "a", LlmCallKind::Chat}));
  EXPECT_EQ(rows[1].first, (UsageKey{"p", "thenlper/gte-small", "", LlmCallKind::Embed}));
  EXPECT_EQ(rows[2].first, (UsageKey{"p", "thenlper/gte-small", "", LlmCallKind::Rerank}));
  // The fields are calls, errors, input tokens, output tokens, attributed cost, list cost and
  // source. The local call adds 0 to the attributed cost but its full 2500 to the list cost, hence
  // 502500 against 3 * 2500 = 7500.
  EXPECT_EQ(rows[0].second, (LlmUsageRow{3, 1, 3000, 0, 500000 + 2500, 7500, LlmCostSource::Reported}));
  EXPECT_EQ(rows[1].second, (LlmUsageRow{1, 0, 4, 0, 0, 0, LlmCostSource::None}));
}

// Byte 0xC3 is negative where char is signed and would then sort before "z" (0x7A). Keys are
// recorded in the reverse of the expected order, so insertion order can't make the test pass.
TEST(UsageRows, KeysCompareBytesAsUnsigned) {
  LlmUsageRegistry r([] { return std::uint64_t{0}; });
  r.record("\xC3", "m", "", LlmCallKind::Chat, 0, 0, std::nullopt, false, std::nullopt, 0);
  r.record("z", "m", "", LlmCallKind::Chat, 0, 0, std::nullopt, false, std::nullopt, 0);
  r.record("", "m", "", LlmCallKind::Chat, 0, 0, std::nullopt, false, std::nullopt, 0);
  const auto rows = r.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].first.provider, "");
  EXPECT_EQ(rows[1].first.provider, "z");
  EXPECT_EQ(rows[2].first.provider, "\xC3");
}

// Two calls of U64_MAX - 1 tokens would wrap to U64_MAX - 3 in plain unsigned arithmetic. The
// third call then adds to sums that are already full, where wrapping would leave a small number
// instead of U64_MAX. The call count is unaffected and still reads 3.
TEST(UsageRows, SumsSaturate) {
  LlmUsageRegistry r([] { return std::uint64_t{0}; });
  for (int i = 0; i < 2; ++i) {
    r.record("p", "claude-opus-4", "r", LlmCallKind::Chat, U64_MAX - 1, U64_MAX - 1, std::nullopt, false,
             std::nullopt, 0);
  }
  r.record("p", "claude-opus-4", "r", LlmCallKind::Chat, 5, 5, 1e300, false, std::nullopt, 0);
  const LlmUsageRow row = r.rows().at(0).second;
  EXPECT_EQ(row.calls, 3u);
  EXPECT_EQ(row.input_tokens, U64_MAX);
  EXPECT_EQ(row.output_tokens, U64_MAX);
  EXPECT_EQ(row.cost_micro_usd, U64_MAX);
  EXPECT_EQ(row.list_cost_micro_usd, U64_MAX);
}

// Gives each test a fresh registry whose clock returns `now`, so assigning to `now` is how time
// passes. The clock lambda holds a pointer to the fixture and is valid only as long as the fixture
// lives.
class UsageWindow : public ::testing::Test {
 protected:
  std::uint64_t now = 0;
  LlmUsageRegistry registry{[this] { return now; }};
  const UsageKey key{"local", "m", "embedder", LlmCallKind::Embed};

  // Records a successful local call with one token, leaving latency and key as the only things
  // that vary.
  void call(std::uint64_t latency, const UsageKey& k) {
    registry.record(k.provider, k.model, k.role, k.kind, 1, 0, std::nullopt, true, std::nullopt, latency);
  }
  void call(std::uint64_t latency) { call(latency, key); }
  // Lists the clock readings stored with the samples, in the order the registry returns them,
  // which shows exactly which calls survived.
  std::vector<std::uint64_t> ages() {
    std::vector<std::uint64_t> out;
    for (const auto& s : registry.samples(key)) out.push_back(s.at_ms);
    return out;
  }
};

// A sample is dropped once its time is below now - 300000. At 300001 the cut-off is 1, so the
// sample at 0 goes and the one at 299999 stays. Before five minutes have passed the cut-off must
// stop at 0: an unsigned subtraction that wrapped at 299999 would have thrown the first sample
// away.
TEST_F(UsageWindow, AgeCutOffAtFiveMinutes) {
  now = 0;
  call(1);
  now = 299999;
  call(2);
  now = 300000;  // cut-off 0: the sample at 0 is not below it
  call(3);
  EXPECT_EQ(ages(), (std::vector<std::uint64_t>{0, 299999, 300000}));
  now = 300001;
  call(4);
  EXPECT_EQ(ages(), (std::vector<std::uint64_t>{299999, 300000, 300001}));
  // The cut-off is now 700000, so one call clears three old samples at once and leaves just its
  // own.
  now = 1000000;
  call(5);
  EXPECT_EQ(ages(), (std::vector<std::uint64_t>{1000000}));
}

// The clock is frozen, so nothing can age out and the size cap alone removes samples. Latencies
// serve as serial numbers: after 0 to 8193 have been recorded, 0 and 1 are gone and the front is
// 2.
TEST_F(UsageWindow, QueueCapsAt8192DroppingTheOldest) {
  now = 50;
  for (std::uint64_t i = 0; i < 8192; ++i) call(i);
  // Filling the queue exactly to the cap must not drop anything yet.
  ASSERT_EQ(registry.samples(key).size(), 8192u);
  call(8192);
  call(8193);
  const auto samples = registry.samples(key);
  ASSERT_EQ(samples.size(), 8192u);
  EXPECT_EQ(samples.front().latency_ms, 2u);
  EXPECT_EQ(samples.back().latency_ms, 8193u);
}

// Old samples are removed when their own key is recorded again, so an idle key keeps samples far
// older than the window. The latency of 2^40 ms is stored as 2^32 - 1 rather than cut to its low
// 32 bits, which would be 0.
TEST_F(UsageWindow, IdleKeysKeepSamplesAndLatencyClamps) {
  const UsageKey other{"local", "m", "other", LlmCallKind::Embed};
  now = 0;
  call(std::uint64_t{1} << 40);
  now = 10'000'000;
  call(1, other);  // another key's call does not age this key's samples out
  const auto samples = registry.samples(key);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].latency_ms, 4294967295u);
}

// With the values 1 to 100, p50 is the 50th smallest and p95 the 95th, both real samples and not
// interpolated. They are recorded from high to low, so picking by position without sorting would
// give wrong figures.
TEST_F(UsageWindow, LatencyStatsCoverOnlyTheWindow) {
  now = 1000;
  for (std::uint64_t v = 100; v >= 1; --v) call(v);  // arrival order must not matter
  // A lone sample with latency 0 must still produce an entry with count 1, since zero is a valid
  // latency.
  call(0, UsageKey{"local", "m", "z", LlmCallKind::Embed});
  auto stats = registry.latency_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].key, key);
  EXPECT_EQ(stats[0].count, 100u);
  EXPECT_EQ(stats[0].p50_ms, 50u);
  EXPECT_EQ(stats[0].p95_ms, 95u);
  EXPECT_EQ(stats[0].max_ms, 100u);
  EXPECT_EQ(stats[1].count, 1u);
  EXPECT_EQ(stats[1].p95_ms, 0u);

  // The cut-off becomes 1001, just above the samples taken at 1000. Keys with no sample left in
  // the window are left out of the statistics instead of appearing with a count of 0, and the
  // filtering happens on the read without touching the stored queue.
  now = 1000 + 300001;
  EXPECT_TRUE(registry.latency_stats().empty());
  EXPECT_EQ(registry.samples(key).size(), 100u);  // reading removes nothing
}

TEST(UsageClock, MonotonicFromFirstUse) {
  const std::uint64_t a = now_monotonic_ms();
  const std::uint64_t b = now_monotonic_ms();
  // Equality is allowed because both readings can fall within the same millisecond.
  EXPECT_LE(a, b);
  EXPECT_LT(b, 60000u);  // counted from the first use in this process, not from boot
}

// Keeps the emitted events for inspection. The lock protects concurrent emits; the tests read
// `events` without it, which relies on the event having been delivered by the time record()
// returns.
class CapturingSink final : public debug_sink::DebugSink {
 public:
  void emit(debug_sink::DebugEvent event) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::mutex mu;
  std::vector<debug_sink::DebugEvent> events;
};

// Routes debug events into `sink` for the length of one test. The registry's clock is fixed at 0
// because time has no bearing on events.
class UsageEvents : public ::testing::Test {
 protected:
  void SetUp() override { previous = debug_sink::set_global_sink(sink); }
  // Restoring the old sink keeps later tests in the process from sending their events to this one.
  void TearDown() override { debug_sink::set_global_sink(previous); }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::shared_ptr<debug_sink::DebugSink> previous;
  LlmUsageRegistry registry{[] { return std::uint64_t{0}; }};

  // Passing `error` as a string_view yields an engaged optional even for empty text, so fail(...,
  // "") still records a failure.
  void fail(std::string_view provider, std::string_view model, std::string_view role, LlmCallKind kind,
            std::string_view error) {
    registry.record(provider, model, role, kind, 1, 0, std::nullopt, true, error, 5);
  }
};

// A 128-bit fingerprint from its high and low halves.
constexpr debug_sink::Fingerprint fingerprint(std::uint64_t high, std::uint64_t low) {
  // The widening cast has to come first, because shifting a 64-bit value by 64 is undefined. The
  // shift binds tighter than the `|`.
  return static_cast<debug_sink::Fingerprint>(high) << 64 | low;
}
// Fingerprints computed once with an independent BLAKE3 (@noble/hashes 2.4.0 under Node.js) from
// the concatenated text: the first 16 digest bytes, byte 0 least significant.
// "marvolin.llm.usage.error.v1localthenlper/gte-smallembedderembed": digest 45f6b28e9dac6f9e...
constexpr auto kLocalGteEmbedder = fingerprint(0x67f3653f122696efull, 0x9e6fac9d8eb2f645ull);
// "marvolin.llm.usage.error.v1pmchat": digest 6f61e3443fe4262a...
constexpr auto kPmEmptyRoleChat = fingerprint(0x6b8b30046dec0da6ull, 0x2a26e43f44e3616full);
// "marvolin.llm.usage.error.v1pm-chat" (the shown role, which must not be hashed)
constexpr auto kPmHyphenChat = fingerprint(0x6048d848b19e5e3eull, 0x238ca86b3ec63c32ull);

// Pins each field of the event built for a failed call. The escape \xC2\xB7 is the UTF-8 middle
// dot used as separator, and fields with nothing to report stay empty or zero.
TEST_F(UsageEvents, FailureBuildsTheFullEvent) {
  fail("local", "thenlper/gte-small", "embedder", LlmCallKind::Embed, "tensor error: NaN");
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& e = sink->events[0];
  EXPECT_EQ(e.title, "llm error \xC2\xB7 embedder \xC2\xB7 thenlper/gte-small");
  EXPECT_EQ(e.detail, "provider=local \xC2\xB7 role=embedder \xC2\xB7 kind=embed");
  EXPECT_EQ(e.error_text, "tensor error: NaN");
  for (const auto& t : e.extra) EXPECT_TRUE(t.empty());
  EXPECT_EQ(e.number, 0u);
  EXPECT_EQ(e.codes, (std::array<std::uint8_t, 3>{1, 5, 21}));
  EXPECT_EQ(e.fingerprint, kLocalGteEmbedder);
}

// The hyphen is for display only. Hashing it would give an empty role and a role really named "-"
// the same fingerprint. An empty error text still produces an event.
TEST_F(UsageEvents, EmptyRoleShowsHyphenButFingerprintsEmpty) {
  fail("p", "m", "", LlmCallKind::Chat, "");
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& e = sink->events[0];
  EXPECT_EQ(e.title, "llm error \xC2\xB7 - \xC2\xB7 m");
  EXPECT_EQ(e.detail, "provider=p \xC2\xB7 role=- \xC2\xB7 kind=chat");
  EXPECT_EQ(e.error_text, "");
  EXPECT_EQ(e.fingerprint, kPmEmptyRoleChat);
  EXPECT_NE(e.fingerprint, kPmHyphenChat);
}

// Changes one thing at a time against the first call: the error text leaves the fingerprint alone,
// while the kind or the model changes it. Repeated failures of one source can thus be grouped
// whatever their message says.
TEST_F(UsageEvents, FingerprintIdentifiesTheSourceNotTheError) {
  fail("p", "m", "r", LlmCallKind::Structured, "first");
  fail("p", "m", "r", LlmCallKind::Structured, "second");
  fail("p", "m", "r", LlmCallKind::Rerank, "first");
  fail("p", "m2", "r", LlmCallKind::Structured, "first");
  ASSERT_EQ(sink->events.size(), 4u);
  EXPECT_EQ(sink->events[0].fingerprint, sink->events[1].fingerprint);
  EXPECT_NE(sink->events[0].fingerprint, sink->events[2].fingerprint);
  EXPECT_NE(sink->events[0].fingerprint, sink->events[3].fingerprint);
  EXPECT_EQ(sink->events[2].detail, "provider=p \xC2\xB7 role=r \xC2\xB7 kind=rerank");
}

// What marks a failure is the presence of an error, so the nullopt call raises `calls` only.
TEST_F(UsageEvents, SuccessEmitsNothingButFailureStillCounts) {
  registry.record("p", "m", "r", LlmCallKind::Embed, 1, 0, std::nullopt, true, std::nullopt, 5);
  EXPECT_TRUE(sink->events.empty());
  fail("p", "m", "r", LlmCallKind::Embed, "x");
  EXPECT_EQ(sink->events.size(), 1u);
  const auto row = registry.rows().at(0).second;
  EXPECT_EQ(row.calls, 2u);
  EXPECT_EQ(row.errors, 1u);
}

// These names also show up in the event's detail text and in the hashed text behind the
// fingerprint constants above, so renaming one has effects beyond display.
TEST(UsageKinds, DisplayNames) {
  EXPECT_EQ(display_name(LlmCallKind::Chat), "chat");
  EXPECT_EQ(display_name(LlmCallKind::Structured), "structured");
  EXPECT_EQ(display_name(LlmCallKind::Embed), "embed");
  EXPECT_EQ(display_name(LlmCallKind::Rerank), "rerank");
}

}  // namespace
}  // namespace marvolin::memory::usage
