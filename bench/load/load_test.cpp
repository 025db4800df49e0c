// The load client: workload token counts, the command line, and runs against a live server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <numeric>
#include <set>
#include <sstream>

#include "bench/load/load_args.h"
#include "bench/load/load_client.h"
#include "bench/load/workload.h"
#include "tests/support/fixtures.h"

#ifdef MARVOLIN_BENCH_WITH_SERVER
#include "tests/marvolin-infer/server/doubles.h"
#endif
#ifdef MARVOLIN_BENCH_WITH_TOKENIZER
#include "platform/tokenizer/tokenizer.h"
#endif

namespace marvolin::bench {
namespace {

// Checks the load client from the inside out: generated content, option parsing, report
// arithmetic, process sampling, then whole runs. The workload tests count blank-separated words
// with this helper and add the special tokens, which equals a token count only if each word is a
// single token. A test built with the tokenizer confirms that premise. The runs against a server
// use in-process fakes whose shared behaviour object counts the finished calls and can be told to
// fail.
std::size_t word_count(const std::string& s) {
  std::istringstream in(s);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

TEST(Workload, FixedAndMixedLengthsAddUp) {
  struct Case {
    Workload w;
    std::size_t expect_min, expect_max, expect_tokens;
  };
  // Each expected total is the number of texts times the mean length; for the mixed case (16 +
  // 256) / 2 = 136, and 32 * 136 = 4352.
  const Case cases[] = {
      {{CallKind::embed, 1, 16, 16, 8}, 16, 16, 16},
      {{CallKind::embed, 32, 128, 128, 8}, 128, 128, 32 * 128},
      // 32 lengths evenly over 16..256: the mean is the range's middle.
      {{CallKind::embed, 32, 16, 256, 8}, 16, 256, 32 * 136},
      {{CallKind::embed, 3, 2, 2, 8}, 2, 2, 6},  // empty texts: only the specials
      {{CallKind::rerank, 100, 130, 130, 8}, 130, 130, 100 * 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.w.kind)) + " " + std::to_string(c.w.texts) + "x" +
                 std::to_string(c.w.min_tokens) + "-" + std::to_string(c.w.max_tokens));
    ASSERT_TRUE(check_workload(c.w));
    // Several call numbers are tried because the words depend on the number while the token total
    // must not.
    for (std::uint64_t call : {0u, 1u, 977u}) {
      auto content = make_call(c.w, call);
      ASSERT_EQ(content.texts.size(), c.w.texts);
      EXPECT_EQ(content.tokens, c.expect_tokens);
      // An embed text carries 2 specials. A rerank pair carries 3 plus the query, so with 8 query
      // words the overhead is 11 and a 130-token pair leaves 119 words for the document.
      const std::size_t overhead = c.w.kind == CallKind::embed ? 2 : 3 + c.w.query_words;
      if (c.w.kind == CallKind::rerank) {
        EXPECT_EQ(word_count(content.query), c.w.query_words);
      }
      std::size_t lo = SIZE_MAX, hi = 0, sum = 0;
      for (const auto& t : content.texts) {
        const std::size_t n = word_count(t) + overhead;
        lo = std::min(lo, n);
        hi = std::max(hi, n);
        sum += n;
      }
      // Both ends of the range must be hit exactly, not merely respected.
      EXPECT_EQ(lo, c.expect_min);
      EXPECT_EQ(hi, c.expect_max);
      // Compares the total that make_call claims with the one counted from the texts.
      EXPECT_EQ(sum, content.tokens);
    }
  }
}

// Different words keep a server from answering out of a cache, while equal token totals keep the
// calls comparable.
TEST(Workload, CallsDifferInWordsButNotInCost) {
  Workload w{CallKind::embed, 8, 16, 64, 8};
  auto a = make_call(w, 0), b = make_call(w, 1);
  EXPECT_NE(a.texts, b.texts);
  EXPECT_EQ(a.tokens, b.tokens);
  std::set<std::string> distinct(a.texts.begin(), a.texts.end());
  // The texts within one call must not all be the same either.
  EXPECT_GT(distinct.size(), 1u);
}

TEST(Workload, ImpossibleShapesAreRefused) {
  EXPECT_FALSE(check_workload({CallKind::embed, 0, 16, 16, 8}));
  EXPECT_FALSE(check_workload({CallKind::embed, 1, 1, 16, 8}));   // below the two specials
  EXPECT_FALSE(check_workload({CallKind::embed, 1, 64, 16, 8}));  // empty range
  EXPECT_FALSE(check_workload({CallKind::rerank, 1, 10, 10, 8})); // query alone needs 11
  // The smallest accepted pair: 3 specials plus 8 query words, with an empty document.
  EXPECT_TRUE(check_workload({CallKind::rerank, 1, 11, 11, 8}));
  // Zeros pass because the shape is not used for this kind.
  EXPECT_TRUE(check_workload({CallKind::capabilities, 0, 0, 0, 0}));
}

#ifdef MARVOLIN_BENCH_WITH_TOKENIZER
// The counts the client reports are the ones the server's tokenizer produces.
TEST(Workload, TokenCountsMatchTheTokenizer) {
  FIXTURE_OR_SKIP(path, "tokenizers/ms-marco-minilm-l6-v2/tokenizer.json");
  auto tok = tokenizer::Tokenizer::from_file(path);
  ASSERT_TRUE(tok) << tok.error();
  for (auto word : single_token_words()) {
    std::vector<std::string> one{std::string(word)};
    auto enc = tok->encode_batch(one);
    ASSERT_TRUE(enc) << enc.error();
    // One word between [CLS] and [SEP] makes 3; a word split into pieces would give more and break
    // the token accounting.
    EXPECT_EQ(enc->length(0), 3u) << word;
  }
  auto texts = make_call({CallKind::embed, 32, 16, 256, 8}, 5);
  auto enc = tok->encode_batch(texts.texts);
  ASSERT_TRUE(enc) << enc.error();
  // The lengths are mixed, so the totals agree only if ids holds no padding.
  EXPECT_EQ(enc->ids.size(), texts.tokens);

  auto rr = make_call({CallKind::rerank, 10, 130, 130, 8}, 5);
  std::vector<std::pair<std::string, std::string>> pairs;
  // The query is repeated for each document, which is why its tokens count once per pair in the
  // total.
  for (const auto& d : rr.texts) pairs.emplace_back(rr.query, d);
  auto penc = tok->encode_pair_batch(pairs);
  ASSERT_TRUE(penc) << penc.error();
  EXPECT_EQ(penc->ids.size(), rr.tokens);
}
#endif

// The vector gives the parser contiguous storage for its span and lives until the call returns.
Result<LoadArgs> parse(std::initializer_list<std::string_view> a) {
  std::vector<std::string_view> v(a);
  return parse_load_args(v);
}

TEST(LoadArgs, ReadsEveryOption) {
  auto r = parse({"--target", "127.0.0.1:9", "--kind", "rerank", "--texts", "100", "--tokens", "16-256",
                  "--query-words", "4", "--concurrency", "8", "--connections", "2", "--duration", "2.5",
                  "--calls", "40", "--warmup", "0", "--pid", "77", "--connect-timeout", "1", "--call-timeout",
                  "9", "--model", "m/x"});
  ASSERT_TRUE(r) << r.error();
  const auto& o = r->options;
  EXPECT_EQ(o.target, "127.0.0.1:9");
  EXPECT_EQ(o.workload.kind, CallKind::rerank);
  EXPECT_EQ(o.workload.texts, 100u);
  EXPECT_EQ(o.workload.min_tokens, 16u);
  EXPECT_EQ(o.workload.max_tokens, 256u);
  EXPECT_EQ(o.workload.query_words, 4u);
  EXPECT_EQ(o.concurrency, 8u);
  EXPECT_EQ(o.connections, 2u);
  EXPECT_DOUBLE_EQ(o.duration_s, 2.5);
  EXPECT_EQ(o.calls, 40u);
  // The default is 1, so this shows that an explicit zero is kept.
  EXPECT_EQ(o.warmup, 0u);
  EXPECT_EQ(o.server_pid, 77);
  EXPECT_DOUBLE_EQ(o.connect_timeout_s, 1);
  EXPECT_DOUBLE_EQ(o.call_timeout_s, 9);
  EXPECT_EQ(o.model, "m/x");
  // The parser takes "-h" as the value of "--bogus" and then refuses the unknown name, so no help
  // is returned.
  EXPECT_TRUE(parse({"--bogus", "-h"}).has_value() == false);
  // These arguments give no stop condition and would fail check_options; help returns before that
  // check.
  EXPECT_TRUE(parse({"--target", "x", "--help"})->help);
}

TEST(LoadArgs, BadValuesAreErrors) {
  // Rows that begin with a target and ten calls already meet the address and stop rules, so the
  // refusal comes from the option that follows. "64-16" and a concurrency of 0 parse as numbers
  // and fail only in the final check.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--target", "x", "--calls"},                          // missing value
      {"--target", "x", "--calls", "10", "--texts", "3x"},   // trailing junk
      {"--target", "x", "--calls", "10", "--tokens", "16-"}, // half a range
      {"--target", "x", "--calls", "10", "--tokens", "64-16"},
      {"--target", "x", "--calls", "10", "--kind", "chat"},
      {"--target", "x", "--calls", "10", "--duration", "-1"},
      {"--target", "x", "--calls", "10", "--pid", "0"},
      {"--target", "x", "--calls", "10", "--concurrency", "0"},
      {"--target", "x"},                                     // no stop condition
      {"--calls", "10"},                                     // no target
  };
  for (const auto& a : bad) {
    auto r = parse_load_args(a);
    std::string joined;
    for (auto s : a) joined += std::string(s) + " ";
    EXPECT_FALSE(r) << joined;
  }
}

TEST(LoadReport, PercentilesAreNearestRank) {
  LoadReport r;
  EXPECT_EQ(r.percentile_ms(95), 0);
  // Pushed in ascending order, as percentile_ms requires. The value equals its rank, so the 50th
  // percentile of 20 values is rank 10 and value 10.
  for (int i = 1; i <= 20; ++i) r.latencies_ms.push_back(i);
  EXPECT_EQ(r.percentile_ms(50), 10);
  EXPECT_EQ(r.percentile_ms(95), 19);
  EXPECT_EQ(r.percentile_ms(100), 20);
}

TEST(ProcessSample, ReadsThisProcessAndRefusesAMissingOne) {
  auto s = sample_process(static_cast<int>(::getpid()));
  ASSERT_TRUE(s) << s.error();
  EXPECT_GT(s->rss_kb, 0u);
  EXPECT_GE(s->hwm_kb, s->rss_kb);
  // This number lies above the largest process id Linux hands out, so the directory under /proc
  // cannot exist.
  EXPECT_FALSE(sample_process(0x3fffffff));
}

TEST(RunLoad, NothingListeningFailsWithinTheConnectTimeout) {
  LoadOptions o;
  o.target = "127.0.0.1:1";  // port 1: nothing listens there for an unprivileged test run
  o.calls = 1;
  o.connect_timeout_s = 0.5;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run_load(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot connect to 127.0.0.1:1"), std::string::npos) << r.error();
  // The bound is far above the half-second timeout to leave room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

#ifdef MARVOLIN_BENCH_WITH_SERVER
using marvolin::testing::FakeEmbedder;
using marvolin::testing::FakeReranker;
using marvolin::testing::ModelBehaviour;
using marvolin::testing::TestServer;

// Both fakes hold the same behaviour object, so one counter and one failure switch cover embed and
// rerank.
std::shared_ptr<infer::InferState> state_with(std::shared_ptr<ModelBehaviour> b) {
  auto state = std::make_shared<infer::InferState>();
  state->embedder.emplace(std::make_shared<FakeEmbedder>(8, b), "org/emb");
  state->reranker.emplace(std::make_shared<FakeReranker>(b), "cross/rr");
  return state;
}

TEST(RunLoad, CountsEveryCallAndToken) {
  auto b = std::make_shared<ModelBehaviour>();
  TestServer server(state_with(b));
  ::testing::internal::CaptureStderr();  // the server's per-call lines
  struct Case {
    Workload w;
    unsigned concurrency, connections;
  };
  const Case cases[] = {
      {{CallKind::embed, 4, 16, 64, 8}, 4, 2},
      {{CallKind::rerank, 5, 30, 30, 8}, 3, 1},
      {{CallKind::capabilities, 1, 16, 16, 8}, 2, 1},
  };
  // The counter runs on across the cases, so each case is measured against a baseline.
  int before = b->finished;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.w.kind)));
    LoadOptions o;
    o.target = server.target();
    o.workload = c.w;
    o.concurrency = c.concurrency;
    o.connections = c.connections;
    // 25 does not divide evenly among 4, 3 or 2 workers, so the shared counter has to stop them at
    // the exact total.
    o.calls = 25;
    o.warmup = 1;
    // The server runs inside this test process, so its own id gives valid samples.
    o.server_pid = static_cast<int>(::getpid());
    auto r = run_load(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->error) << *r->error;
    EXPECT_EQ(r->calls, 25u);
    EXPECT_EQ(r->latencies_ms.size(), 25u);
    // Works because each call of a workload costs the same: 4 texts spread over 16 to 64 are 16 +
    // 32 + 48 + 64 = 160 tokens, or 4000 for 25 calls.
    EXPECT_EQ(r->tokens, 25 * make_call(c.w, 0).tokens);
    EXPECT_TRUE(std::is_sorted(r->latencies_ms.begin(), r->latencies_ms.end()));
    EXPECT_GT(r->seconds, 0);
    ASSERT_TRUE(r->server_before && r->server_after);
    EXPECT_GE(r->server_after->cpu_s, r->server_before->cpu_s);
    EXPECT_GT(r->server_rss_max_kb, 0u);
    if (c.w.kind != CallKind::capabilities) {
      // Measured calls plus one warm-up call per worker reached the model.
      EXPECT_EQ(b->finished - before, static_cast<int>(25 + c.concurrency));
      // Moves the baseline on: the embed case adds 25 + 4 = 29 finished calls, the rerank case 25
      // + 3 = 28.
      before = b->finished;
    }
    const std::string json = report_json(o, *r);
    // The comma in the pattern keeps a longer number such as 250 from matching.
    EXPECT_NE(json.find("\"calls\":25,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"server_cpu_cores\":"), std::string::npos) << json;
    EXPECT_EQ(json.find('\n'), std::string::npos);
  }
  ::testing::internal::GetCapturedStderr();
}

TEST(RunLoad, DurationBoundsTheRun) {
  TestServer server(state_with(std::make_shared<ModelBehaviour>()));
  ::testing::internal::CaptureStderr();
  LoadOptions o;
  o.target = server.target();
  o.workload = {CallKind::embed, 2, 16, 16, 8};
  o.concurrency = 2;
  // calls stays 0, so only the clock can end this run.
  o.duration_s = 0.3;
  auto r = run_load(o);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->calls, 0u);
  // A worker leaves its loop only once the deadline has passed and records the end after that, so
  // the time cannot fall below the duration.
  EXPECT_GE(r->seconds, 0.3);
  EXPECT_LT(r->seconds, 10);
}

TEST(RunLoad, AFailingCallStopsTheRunAndIsReported) {
  auto b = std::make_shared<ModelBehaviour>();
  b->fail = "weights on fire";
  TestServer server(state_with(b));
  ::testing::internal::CaptureStderr();
  LoadOptions o;
  o.target = server.target();
  o.workload = {CallKind::rerank, 2, 16, 16, 8};
  o.concurrency = 2;
  // Far longer than the 10 seconds allowed below, so the test passes only if the failure ends the
  // run early.
  o.duration_s = 30;
  auto r = run_load(o);
  ::testing::internal::GetCapturedStderr();
  // A failed call still yields a report; only its error field tells.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->error);
  // Searched for, not compared whole: the default warm-up call fails first and puts "warm-up: " in
  // front.
  EXPECT_NE(r->error->find("Rerank failed: INTERNAL: "), std::string::npos) << *r->error;
  EXPECT_NE(r->error->find("weights on fire"), std::string::npos) << *r->error;
  EXPECT_LT(r->seconds, 10);
  EXPECT_NE(report_json(o, *r).find("\"errors\":1"), std::string::npos);

  // A model the server does not hold is refused on the first call too.
  o.workload.kind = CallKind::embed;
  o.model = "someone/else";
  // With the fake healthy again, the error can come only from the model name.
  b->fail.reset();
  ::testing::internal::CaptureStderr();
  r = run_load(o);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->error);
  EXPECT_NE(r->error->find("INVALID_ARGUMENT"), std::string::npos) << *r->error;
}
#endif

}  // namespace
}  // namespace marvolin::bench
