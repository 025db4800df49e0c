// The real binary: start-up output, exit statuses, serving over gRPC, SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <future>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/fixtures.h"
#include "tests/support/random_model.h"
#include "marvolin-infer/src/cli/args.h"
#include "platform/tokenizer/tokenizer.h"
#include "marvolin/v1/inference.grpc.pb.h"
#include "tests/e2e/process.h"

namespace marvolin::testing {
namespace {

using namespace std::chrono_literals;
constexpr int kBigCallTexts = 3000;
// The name of the server's blocking worker threads, which exist only while model work runs.
constexpr const char* kBlockingThread = "marvolin-work";

const std::string kBinary = MARVOLIN_INFER_BINARY;

// An idle client channel answers the server's GOAWAY only on its backup poll (5 s by default);
// poll often so that drains with idle connections end quickly. Read when gRPC starts.
const bool kFastBackupPoll = [] { return ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100", 1) == 0; }();
constexpr const char* kRr = "org/tiny-rr";

std::string serving_line(int port) {
  return "marvolin-infer: serving marvolin.v1.InferenceService on 127.0.0.1:" + std::to_string(port);
}

std::unique_ptr<marvolin::v1::InferenceService::Stub> stub_for(int port) {
  return marvolin::v1::InferenceService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

struct CliCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out, err;
};

// The command line as the real binary handles it: exit status and the exact bytes on standard
// output and standard error.
TEST(Process, CommandLineOutcomes) {
  const std::string help(infer::cli::HELP_TEXT);
  const std::vector<CliCase> cases = {
      {{"-h"}, 0, help + "\n", ""},
      {{"--bogus\xff"}, 2, "", "marvolin-infer: unknown argument \"--bogus\\x{ff}\"\n\n" + help + "\n"},
      {{"--listen", "127.0.0.1:1", "--listen"}, 2, "", "marvolin-infer: --listen requires a value\n\n" + help + "\n"},
      {{"--no-embed", "--listen", "[::1]:70000"}, 2, "",
       "marvolin-infer: --listen \"[::1]:70000\": invalid socket address syntax\n"},
      {{"--listen", "nonsense", "--help", "--bogus"}, 0, help + "\n", ""},
      {{"--bogus", "-h"}, 2, "", "marvolin-infer: unknown argument \"--bogus\"\n\n" + help + "\n"},
      {{"--listen"}, 2, "", "marvolin-infer: --listen requires a value\n\n" + help + "\n"},
      {{"--no-embed", "--no-rerank", "--listen", "x"}, 2, "",
       "marvolin-infer: nothing to serve: --no-embed and --no-rerank together leave no model\n"},
      {{"--listen", "localhost:50055"}, 2, "",
       "marvolin-infer: --listen \"localhost:50055\": invalid socket address syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Process p(kBinary, c.args, offline_env());
    auto st = p.wait();
    EXPECT_TRUE(exited_with(st, c.exit_code));
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), c.err);
  }
  // Accepted options reach start-up: the default embedder is resolved in the empty models
  // directory (and cannot be, offline); the switched-off reranker is never mentioned.
  Process p(kBinary, {"--listen", "[::1]:7000", "--no-rerank", "--models-dir", ""}, offline_env());
  EXPECT_TRUE(exited_with(p.wait(), 1));
  EXPECT_EQ(p.out(), "");
  EXPECT_EQ(p.err().rfind("marvolin-infer: resolving 'thenlper/gte-small': ", 0), 0u) << p.err();
  EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
}

TEST(Process, ResolveAndLoadFailuresEndBeforeListening) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  FIXTURE_OR_SKIP(rr, "models/tiny-reranker");
  HubCache cache;
  cache.add(kEmb, emb);
  cache.add("org/emb-as-reranker", emb);  // no classifier: the cross-encoder refuses it
  const std::string dir = cache.dir().string();
  {
    // The embedder loads and says so, then the cross-encoder cannot be resolved.
    Process p(kBinary, {"--models-dir", dir, "--embed-model", kEmb, "--rerank-model", "org/missing"}, offline_env());
    auto st = p.wait();
    EXPECT_TRUE(exited_with(st, 1));
    auto lines = p.stderr_lines(2);
    ASSERT_EQ(lines.size(), 2u) << p.err();
    EXPECT_EQ(lines[0], "marvolin-infer: embedder 'org/tiny-emb' ready (dim 32)");
    EXPECT_EQ(lines[1].rfind("marvolin-infer: resolving 'org/missing': ", 0), 0u) << lines[1];
  }
  {
    Process p(kBinary, {"--models-dir", dir, "--no-embed", "--rerank-model", "org/emb-as-reranker"}, offline_env());
    auto st = p.wait();
    EXPECT_TRUE(exited_with(st, 1));
    EXPECT_EQ(p.err().rfind("marvolin-infer: loading reranker 'org/emb-as-reranker': ", 0), 0u) << p.err();
    EXPECT_EQ(std::count(p.err().begin(), p.err().end(), '\n'), 1) << p.err();
  }
}

TEST(Process, BusyPortFailsAfterTheServingLine) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  HubCache cache;
  cache.add(kEmb, emb);
  SilentListener taken;
  Process p(kBinary,
            {"--models-dir", cache.dir().string(), "--embed-model", kEmb, "--no-rerank", "--listen",
             "127.0.0.1:" + std::to_string(taken.port())},
            offline_env());
  auto st = p.wait();
  EXPECT_TRUE(exited_with(st, 1));
  EXPECT_EQ(p.err(), "marvolin-infer: embedder 'org/tiny-emb' ready (dim 32)\n" + serving_line(taken.port()) +
                         "\nmarvolin-infer: serve failed: transport error\n");
}

TEST(Process, ServesUntilSigint) {
  FIXTURE_OR_SKIP(rr, "models/tiny-reranker");
  HubCache cache;
  cache.add(kRr, rr);
  Process p(kBinary, {"--no-embed", "--models-dir", cache.dir().string(), "--rerank-model", kRr, "--listen", kAnyPort},
            offline_env());
  auto lines = p.stderr_lines(2);
  ASSERT_EQ(lines.size(), 2u) << p.err();
  EXPECT_EQ(lines[0], "marvolin-infer: reranker 'org/tiny-rr' ready");
  EXPECT_EQ(lines[1], serving_line(0));  // announced as requested; the system picks the port
  const int port = p.listening_port();
  ASSERT_NE(port, 0) << p.err();

  auto stub = stub_for(port);
  marvolin::v1::GetCapabilitiesResponse caps;
  grpc::ClientContext c1;
  c1.set_wait_for_ready(true);
  c1.set_deadline(std::chrono::system_clock::now() + 20s);
  ASSERT_TRUE(stub->GetCapabilities(&c1, {}, &caps).ok());
  EXPECT_FALSE(caps.embed_enabled());
  EXPECT_EQ(caps.embed_dim(), 0u);
  ASSERT_EQ(caps.models_size(), 1);
  EXPECT_EQ(caps.models(0), kRr);

  marvolin::v1::EmbedResponse eresp;
  grpc::ClientContext c3;
  EXPECT_EQ(stub->Embed(&c3, {}, &eresp).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // The channel stays connected and idle; the drain closes it without waiting for us.
  p.signal(SIGINT);
  auto st = p.wait(30s);
  EXPECT_TRUE(exited_with(st, 0));
  lines = p.stderr_lines(3, 0ms);
  ASSERT_EQ(lines.size(), 3u) << p.err();
  EXPECT_EQ(lines[2], "marvolin-infer: shutdown signal received");
}

// What a client gets over the wire equals the reference computation of the tiny models for the
// texts it sent: a query swapped with a document, a dropped or reordered text, or a text
// mangled between the socket and the model all change these numbers.
TEST(Process, AnswersMatchTheReferenceModels) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  FIXTURE_OR_SKIP(rr, "models/tiny-reranker");
  HubCache cache;
  cache.add(kEmb, emb);
  cache.add(kRr, rr);
  Process p(kBinary,
            {"--models-dir", cache.dir().string(), "--embed-model", kEmb, "--rerank-model", kRr, "--listen", kAnyPort},
            offline_env());
  const int port = p.listening_port();
  ASSERT_NE(port, 0) << p.err();
  auto stub = stub_for(port);
  auto cases_of = [](const fs::path& file) {
    std::vector<nlohmann::json> cases;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) cases.push_back(nlohmann::json::parse(line));
    return cases;
  };

  int calls = 0;
  for (const auto& c : cases_of(emb / "expected_text.jsonl")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    marvolin::v1::EmbedRequest req;
    for (const auto& t : c["texts"]) req.add_texts(t.get<std::string>());
    marvolin::v1::EmbedResponse resp;
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    auto status = stub->Embed(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.model(), kEmb);
    const auto want = c["vectors"].get<std::vector<std::vector<double>>>();
    ASSERT_EQ(resp.embeddings_size(), static_cast<int>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& got = resp.embeddings(static_cast<int>(i)).values();
      ASSERT_EQ(got.size(), static_cast<int>(want[i].size())) << "text " << i;
      for (std::size_t k = 0; k < want[i].size(); ++k)
        EXPECT_NEAR(got[static_cast<int>(k)], want[i][k], 1e-5) << "text " << i << " component " << k;
    }
    ++calls;
  }
  for (const auto& c : cases_of(rr / "expected_text.jsonl")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    marvolin::v1::RerankRequest req;
    req.set_query(c["query"].get<std::string>());
    for (const auto& d : c["documents"]) req.add_documents(d.get<std::string>());
    marvolin::v1::RerankResponse resp;
    grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    auto status = stub->Rerank(&ctx, req, &resp);
    if (c.contains("error")) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), std::string("local reranker '") + kRr + "': tokenising: " +
                                            c["error"].get<std::string>());
    } else {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(resp.model(), kRr);
      const auto want = c["scores"].get<std::vector<double>>();
      ASSERT_EQ(resp.scores_size(), static_cast<int>(want.size()));
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(resp.scores(static_cast<int>(i)), want[i], 1e-6) << "document " << i;
    }
    ++calls;
  }
  EXPECT_GE(calls, 2);
  p.signal(SIGINT);
  EXPECT_TRUE(exited_with(p.wait(30s), 0));
  EXPECT_EQ(p.stderr_lines(calls + 4, 0ms).size(), static_cast<std::size_t>(calls + 4)) << p.err();
}

// An XLM-RoBERTa reranker as such models ship (weights under "roberta.", no pooler, the
// RoBERTa classification head, byte-level BPE with the RoBERTa pair template) serves, and its
// scores over the wire equal a float64 computation over the same weights.
TEST(Process, ServesARobertaClassificationHeadReranker) {
  FIXTURE_OR_SKIP(tokenizer_json, "tokenizers/roberta-base-ft/tokenizer.json");
  const std::string repo = "org/xlmr-rr";
  const RandomModel model = make_random_model(RandomModelSpec{});
  HubCache cache;
  const fs::path files = cache.dir() / "generated";
  write_snapshot(model, files, tokenizer_json);
  cache.add(repo, files);
  Process p(kBinary, {"--models-dir", cache.dir().string(), "--no-embed", "--rerank-model", repo, "--listen", kAnyPort},
            offline_env());
  const int port = p.listening_port();
  ASSERT_NE(port, 0) << p.err();

  const std::string query = "capital of France";
  const std::vector<std::string> docs{"Paris is the capital of France.", "Berlin is in Germany.", ""};
  marvolin::v1::RerankRequest req;
  req.set_query(query);
  for (const auto& d : docs) req.add_documents(d);
  marvolin::v1::RerankResponse resp;
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  auto status = stub_for(port)->Rerank(&ctx, req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.model(), repo);
  ASSERT_EQ(resp.scores_size(), 3);

  auto tok = tokenizer::Tokenizer::from_file(tokenizer_json);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  tok->set_padding(std::nullopt);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::vector<std::pair<std::string, std::string>> pair{{query, docs[i]}};
    auto enc = tok->encode_pair_batch(pair, true);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_NEAR(resp.scores(static_cast<int>(i)), reference_score(model, enc->ids_of(0), enc->type_ids_of(0)), 1e-6)
        << "document " << i;
  }
  p.signal(SIGINT);
  EXPECT_TRUE(exited_with(p.wait(30s), 0));
}

// A call in progress when SIGINT arrives completes and is answered; a second SIGINT during the
// drain is absorbed.
TEST(Process, DrainFinishesTheCallInFlight) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  HubCache cache;
  cache.add(kEmb, emb);
  Process p(kBinary, embedder_only(cache), offline_env());
  const int port = p.listening_port();
  ASSERT_NE(port, 0) << p.err();
  auto stub = stub_for(port);
  marvolin::v1::GetCapabilitiesResponse caps;
  grpc::ClientContext c0;
  c0.set_wait_for_ready(true);
  ASSERT_TRUE(stub->GetCapabilities(&c0, {}, &caps).ok());
  ASSERT_FALSE(p.has_thread(kBlockingThread));  // no model call so far

  marvolin::v1::EmbedRequest req;
  std::string text;
  for (int i = 0; i < 120; ++i) text += "word" + std::to_string(i) + " ";
  for (int i = 0; i < kBigCallTexts; ++i) req.add_texts(text);
  marvolin::v1::EmbedResponse resp;
  grpc::ClientContext ctx;
  auto call = std::async(std::launch::async, [&] { return stub->Embed(&ctx, req, &resp); });
  // The call has reached the server's model work once a blocking thread exists.
  while (!p.has_thread(kBlockingThread)) {
    ASSERT_NE(call.wait_for(1ms), std::future_status::ready) << "the call ended before it was seen running";
  }
  p.signal(SIGINT);
  ASSERT_EQ(p.stderr_lines(3).size(), 3u) << p.err();  // the shutdown line: the drain has begun
  p.signal(SIGINT);
  {
    // A client arriving during the drain is never served. Its channel gets its own subchannel
    // pool, so it opens a new connection instead of sharing the one the call came on.
    grpc::ChannelArguments own_connection;
    own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto late = marvolin::v1::InferenceService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), own_connection));
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 500ms);
    marvolin::v1::GetCapabilitiesResponse r;
    // Either the drain outlasts the deadline, or it ends first and closing the listener drops the
    // waiting connection; never an answer.
    const auto code = late->GetCapabilities(&c, {}, &r).error_code();
    EXPECT_TRUE(code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::UNAVAILABLE) << code;
  }
  auto status = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.embeddings_size(), kBigCallTexts);
  auto st = p.wait(30s);
  EXPECT_TRUE(exited_with(st, 0));
  auto lines = p.stderr_lines(4, 0ms);
  ASSERT_EQ(lines.size(), 4u) << p.err();
  EXPECT_EQ(lines[2], "marvolin-infer: shutdown signal received");
  EXPECT_NE(lines[3].find("] embed n=" + std::to_string(kBigCallTexts) + " "), std::string::npos) << lines[3];
}

TEST(Process, SignalsBeforeServingAndSigtermKeepTheirDefaults) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  {
    // Loading hangs on a Hub that never answers; SIGINT ends the process at once, silently.
    SilentListener hub;
    HubCache cache;
    Process p(kBinary, {"--models-dir", cache.dir().string(), "--no-rerank", "--embed-model", "org/slow"},
              {"HF_ENDPOINT=http://127.0.0.1:" + std::to_string(hub.port()), "HF_HOME=/nonexistent"});
    std::this_thread::sleep_for(500ms);
    p.signal(SIGINT);
    auto st = p.wait(10s);
    EXPECT_TRUE(killed_by(st, SIGINT));
    EXPECT_EQ(p.err(), "");
  }
  {
    HubCache cache;
    cache.add(kEmb, emb);
    Process p(kBinary, embedder_only(cache), offline_env());
    ASSERT_EQ(p.stderr_lines(2).size(), 2u) << p.err();
    p.signal(SIGTERM);
    auto st = p.wait(10s);
    EXPECT_TRUE(killed_by(st, SIGTERM));
    EXPECT_EQ(p.stderr_lines(3, 0ms).size(), 2u) << p.err();
  }
}

}  // namespace
}  // namespace marvolin::testing
