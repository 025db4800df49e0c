// The real binary: start-up output, exit statuses, serving over gRPC, SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "support/fixtures.h"
#include "marvolin-infer/src/cli/args.h"
#include "marvolin/v1/inference.grpc.pb.h"
#include "process.h"

namespace marvolin::testing {
namespace {

using namespace std::chrono_literals;
constexpr int kBigCallTexts = 3000;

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

TEST(Process, CommandLineOutcomes) {
  const std::string help(cli::HELP_TEXT);
  const std::vector<CliCase> cases = {
      {{"-h"}, 0, help + "\n", ""},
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
  Process p(kBinary, embedder_only(cache, taken.port()), offline_env());
  auto st = p.wait();
  EXPECT_TRUE(exited_with(st, 1));
  EXPECT_EQ(p.err(), "marvolin-infer: embedder 'org/tiny-emb' ready (dim 32)\n" + serving_line(taken.port()) +
                         "\nmarvolin-infer: serve failed: transport error\n");
}

TEST(Process, ServesUntilSigint) {
  FIXTURE_OR_SKIP(rr, "models/tiny-reranker");
  HubCache cache;
  cache.add(kRr, rr);
  const int port = free_port();
  Process p(kBinary,
            {"--no-embed", "--models-dir", cache.dir().string(), "--rerank-model", kRr, "--listen",
             "127.0.0.1:" + std::to_string(port)},
            offline_env());
  auto lines = p.stderr_lines(2);
  ASSERT_EQ(lines.size(), 2u) << p.err();
  EXPECT_EQ(lines[0], "marvolin-infer: reranker 'org/tiny-rr' ready");
  EXPECT_EQ(lines[1], serving_line(port));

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

  marvolin::v1::RerankRequest req;
  req.set_query("what is the capital of france");
  req.add_documents("paris is the capital of france");
  req.add_documents("bananas are yellow");
  marvolin::v1::RerankResponse resp;
  grpc::ClientContext c2;
  ASSERT_TRUE(stub->Rerank(&c2, req, &resp).ok());
  ASSERT_EQ(resp.scores_size(), 2);
  for (float s : resp.scores()) EXPECT_TRUE(s >= 0.0f && s <= 1.0f);

  marvolin::v1::EmbedResponse eresp;
  grpc::ClientContext c3;
  EXPECT_EQ(stub->Embed(&c3, {}, &eresp).error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // The channel stays connected and idle; the drain closes it without waiting for us.
  p.signal(SIGINT);
  auto st = p.wait(30s);
  EXPECT_TRUE(exited_with(st, 0));
  lines = p.stderr_lines(4, 0ms);
  ASSERT_EQ(lines.size(), 4u) << p.err();
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[\d+\.\d{3}\] rerank n=2 \d+ms)"))) << lines[2];
  EXPECT_EQ(lines[3], "marvolin-infer: shutdown signal received");
}

// A call in progress when SIGINT arrives completes and is answered; a second SIGINT during the
// drain is absorbed.
TEST(Process, DrainFinishesTheCallInFlight) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  HubCache cache;
  cache.add(kEmb, emb);
  const int port = free_port();
  Process p(kBinary, embedder_only(cache, port), offline_env());
  ASSERT_EQ(p.stderr_lines(2).size(), 2u) << p.err();
  auto stub = stub_for(port);
  marvolin::v1::GetCapabilitiesResponse caps;
  grpc::ClientContext c0;
  c0.set_wait_for_ready(true);
  ASSERT_TRUE(stub->GetCapabilities(&c0, {}, &caps).ok());

  marvolin::v1::EmbedRequest req;
  std::string text;
  for (int i = 0; i < 120; ++i) text += "word" + std::to_string(i) + " ";
  for (int i = 0; i < kBigCallTexts; ++i) req.add_texts(text);
  marvolin::v1::EmbedResponse resp;
  grpc::ClientContext ctx;
  auto call = std::async(std::launch::async, [&] { return stub->Embed(&ctx, req, &resp); });
  std::this_thread::sleep_for(300ms);  // the request is on the server by now
  p.signal(SIGINT);
  std::this_thread::sleep_for(50ms);
  p.signal(SIGINT);
  {
    // A client arriving during the drain is never served.
    auto late = stub_for(port);
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + 500ms);
    marvolin::v1::GetCapabilitiesResponse r;
    EXPECT_FALSE(late->GetCapabilities(&c, {}, &r).ok());
  }
  auto status = call.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(resp.embeddings_size(), kBigCallTexts);
  auto st = p.wait(30s);
  EXPECT_TRUE(exited_with(st, 0));
  auto lines = p.stderr_lines(4, 0ms);
  ASSERT_EQ(lines.size(), 4u) << p.err();
  // The signal came while the call was still running: its line follows the shutdown line.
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
    const int port = free_port();
    Process p(kBinary, embedder_only(cache, port), offline_env());
    ASSERT_EQ(p.stderr_lines(2).size(), 2u) << p.err();
    p.signal(SIGTERM);
    auto st = p.wait(10s);
    EXPECT_TRUE(killed_by(st, SIGTERM));
    EXPECT_EQ(p.stderr_lines(3, 0ms).size(), 2u) << p.err();
  }
}

}  // namespace
}  // namespace marvolin::testing
