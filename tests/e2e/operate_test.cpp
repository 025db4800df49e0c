// The real binary as operators see it: health checking through start, serving and drain;
// reflection; the metrics listener.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <set>

#include "grpc/health/v1/health.grpc.pb.h"
#include "marvolin/v1/inference.grpc.pb.h"
#include "tests/e2e/process.h"
#include "tests/support/fixtures.h"

namespace marvolin::testing {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

const std::string kBinary = MARVOLIN_INFER_BINARY;
// Runs during static initialisation, so the variable is set before any test creates a channel; the
// constant exists only to give the call a place to run.
const bool kFastBackupPoll = [] { return ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100", 1) == 0; }();

// The tiny embedder served on a free port, its start-up lines read; `env` are extra variables.
struct TinyServer {
  explicit TinyServer(const fs::path& model, std::vector<std::string> env = {})
      : port(free_port()), process(kBinary, embedder_only((cache.add(kEmb, model), cache), port), offline_env(env)) {}
  // The declaration order matters. Members are initialised from top to bottom, so the cache exists
  // and the port is chosen before the process starts; the comma expression in the initialiser adds
  // the model just before the arguments are built. Destruction runs the other way, so the process
  // is gone before its models directory is deleted.
  HubCache cache;
  int port;
  Process process;
};

std::shared_ptr<grpc::Channel> channel_to(int port) {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
}

// One call on any path with raw messages: sends `requests`, half-closes, reads every response.
struct RawStream {
  grpc::Status status;
  std::vector<std::string> responses;
};
RawStream raw_stream(grpc::Channel& channel, const std::string& path, const std::vector<std::string>& requests) {
  // The stub needs shared ownership, so the channel must already be held by a shared_ptr, as those
  // from channel_to are. This also keeps a channel passed as a temporary alive for the call.
  grpc::GenericStub stub(channel.shared_from_this());
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // Bounds the whole call: once it passes, pending operations complete and the blocking cq.Next
  // calls below return.
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  auto call = stub.PrepareCall(&ctx, path, &cq);
  void* tag;
  bool ok;
  // Starts no operation itself; it waits for the one just started. Only one is ever outstanding,
  // so null tags are enough. False means that the operation failed or, for a read, that no message
  // is left.
  auto step = [&] { return cq.Next(&tag, &ok) && ok; };
  RawStream out;
  call->StartCall(nullptr);
  step();
  for (const auto& r : requests) {
    grpc::Slice s(r);
    grpc::ByteBuffer b(&s, 1);
    call->Write(b, nullptr);
    // A failed write means the stream is already over; the code still goes on to Finish, which
    // yields the reason.
    if (!step()) break;
  }
  call->WritesDone(nullptr);
  step();
  for (;;) {
    grpc::ByteBuffer b;
    call->Read(&b, nullptr);
    if (!step()) break;
    // A message may arrive in several slices, so they are joined before it is stored as one
    // response.
    std::vector<grpc::Slice> slices;
    (void)b.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    out.responses.push_back(bytes);
  }
  call->Finish(&out.status, nullptr);
  // out.status is filled only once this event has come back, so it must not be read earlier.
  cq.Next(&tag, &ok);
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

// The length-delimited fields `number` of a message, read without its schema.
std::vector<std::string> fields(const std::string& message, int number) {
  google::protobuf::UnknownFieldSet set;
  std::vector<std::string> out;
  // A message that does not parse gives an empty list, which then shows up as a failed comparison
  // in the test.
  if (!set.ParseFromString(message)) return out;
  for (int i = 0; i < set.field_count(); ++i)
    if (set.field(i).number() == number && set.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED)
      out.push_back(set.field(i).length_delimited());
  return out;
}

std::string string_field(int number, const std::string& value) {
  // The tag byte is the field number shifted by three, plus wire type 2 for length-delimited data:
  // field 7 gives 0x3A, field 4 gives 0x22. string_field(7, "*") is therefore 3A 01 2A. One byte
  // holds the tag only up to field 15, and the length only up to 127.
  std::string out(1, static_cast<char>(number << 3 | 2));
  out.push_back(static_cast<char>(value.size()));  // short values only
  return out + value;
}

constexpr const char* kReflectionPath = "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";

TEST(Operate, HealthFollowsServingAndDrain) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  TinyServer server(emb);
  const int port = server.port;
  Process& p = server.process;
  // stderr_lines returns what it has when the time runs out or the output ends, so the size must
  // be checked. The text of p.err() then shows why a start failed.
  ASSERT_EQ(p.stderr_lines(2).size(), 2u) << p.err();
  auto health = grpc::health::v1::Health::NewStub(channel_to(port));

  // In the health protocol the empty name asks about the server as a whole.
  for (const char* service : {"", "marvolin.v1.InferenceService"}) {
    SCOPED_TRACE(service);
    grpc::ClientContext ctx;
    // Lets the call wait for a connection instead of failing at once if the first attempt does not
    // succeed.
    ctx.set_wait_for_ready(true);
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    ASSERT_TRUE(health->Check(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  }
  {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service("marvolin.v1.Other");
    HealthCheckResponse resp;
    EXPECT_EQ(health->Check(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  // Other paths of the health service are unknown paths like any other.
  auto other = raw_stream(*channel_to(port), "/grpc.health.v1.Health/List", {""});
  EXPECT_EQ(other.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(other.status.error_message(), "");

  // A Watch stream sees SERVING, then NOT_SERVING as the drain starts, then its end.
  grpc::ClientContext watch_ctx;
  HealthCheckRequest watch_req;
  auto watch = health->Watch(&watch_ctx, watch_req);
  HealthCheckResponse update;
  // This read has to finish before the signal is sent: it proves that the stream is established,
  // so the change to NOT_SERVING cannot be missed.
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status(), HealthCheckResponse::SERVING);
  p.signal(SIGINT);
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status(), HealthCheckResponse::NOT_SERVING);
  // A false Read is the end of the stream, so NOT_SERVING was the last update.
  EXPECT_FALSE(watch->Read(&update));
  watch->Finish();
  EXPECT_TRUE(exited_with(p.wait(30s), 0)) << p.err();
  // No waiting is needed, because wait() has already drained both pipes after the exit. All lines
  // held are returned, so an unexpected fourth line would fail the size check too.
  auto lines = p.stderr_lines(3, 0ms);
  ASSERT_EQ(lines.size(), 3u) << p.err();
  EXPECT_EQ(lines[2], "marvolin-infer: shutdown signal received");
}

TEST(Operate, ReflectionListsAndDescribesTheServices) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  TinyServer server(emb);
  const int port = server.port;
  Process& p = server.process;
  ASSERT_EQ(p.stderr_lines(2).size(), 2u) << p.err();
  auto channel = channel_to(port);
  // raw_stream does not set wait_for_ready, so the connection is made first.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));

  // ServerReflectionRequest: list_services = 7; file_containing_symbol = 4.
  auto r = raw_stream(*channel, kReflectionPath,
                      {string_field(7, "*"), string_field(4, "marvolin.v1.InferenceService"),
                       string_field(4, "grpc.health.v1.Health")});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // The responses are matched to the requests by position below: the list, then the two symbols.
  ASSERT_EQ(r.responses.size(), 3u);

  // ServerReflectionResponse: list_services_response = 6 { service = 1 { name = 1 } }.
  std::set<std::string> names;
  for (const auto& list : fields(r.responses[0], 6))
    for (const auto& service : fields(list, 1))
      for (const auto& name : fields(service, 1)) names.insert(name);
  // Compares the full set, so an additional service fails the test just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                                          "marvolin.v1.InferenceService"}));

  // file_descriptor_response = 4 { file_descriptor_proto = 1 }: the schema of each service.
  auto methods_of = [&](const std::string& response, const std::string& service) {
    // A response may hold several files, so each is parsed and only the service whose full name
    // matches counts: package "marvolin.v1", a dot and "InferenceService". An empty set means that
    // none matched.
    std::set<std::string> methods;
    for (const auto& files : fields(response, 4))
      for (const auto& bytes : fields(files, 1)) {
        google::protobuf::FileDescriptorProto file;
        if (!file.ParseFromString(bytes)) continue;
        for (const auto& s : file.service())
          if (file.package() + "." + s.name() == service)
            for (const auto& m : s.method()) methods.insert(m.name());
      }
    return methods;
  };
  EXPECT_EQ(methods_of(r.responses[1], "marvolin.v1.InferenceService"),
            (std::set<std::string>{"Embed", "Rerank", "GetCapabilities"}));
  EXPECT_EQ(methods_of(r.responses[2], "grpc.health.v1.Health"), (std::set<std::string>{"Check", "Watch"}));
  p.signal(SIGINT);
  EXPECT_TRUE(exited_with(p.wait(30s), 0)) << p.err();
}

// GET `path` from the metrics listener; the whole HTTP reply.
std::string http_get(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string reply;
  // "Connection: close" asks the server to close after replying; the loop below takes that close
  // as the end of the reply and does not look at Content-Length.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
  // would end the test program. If connecting or sending fails, the reply stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

double sample(const std::string& text, const std::string& series) {
  // The line feed before and the space after make the name match a whole series at the start of a
  // line, not a longer name or a "# HELP" line. Labels must be spelled in the order the server
  // prints them.
  const std::string key = "\n" + series + " ";
  const auto at = text.find(key);
  // -1 marks a missing series, which keeps it apart from one that is present with the value 0.
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size()));
}

TEST(Operate, MetricsMoveWithCalls) {
  FIXTURE_OR_SKIP(emb, "models/tiny-embedder");
  // The port has to be known before the start because it goes into the environment variable, so
  // one that was just free is used.
  const int metrics_port = free_port();
  const std::string metrics_addr = "127.0.0.1:" + std::to_string(metrics_port);
  TinyServer server(emb, {"MARVOLIN_METRICS_LISTEN=" + metrics_addr});
  const int port = server.port;
  Process& p = server.process;
  auto lines = p.stderr_lines(3);
  ASSERT_EQ(lines.size(), 3u) << p.err();
  EXPECT_EQ(lines[2], "marvolin-infer: serving metrics on " + metrics_addr);

  EXPECT_TRUE(http_get(metrics_port, "/other").starts_with("HTTP/1.1 404")) << http_get(metrics_port, "/other");
  const std::string before = http_get(metrics_port, "/metrics");
  ASSERT_TRUE(before.starts_with("HTTP/1.1 200")) << before;
  // Expecting 0 rather than -1 means that the series must be there before the first call.
  EXPECT_EQ(sample(before, "marvolin_requests_total{method=\"Embed\",code=\"OK\"}"), 0);
  EXPECT_EQ(sample(before, "marvolin_request_duration_seconds_count{method=\"Embed\"}"), 0);
  EXPECT_EQ(sample(before, "marvolin_calls_in_flight"), 0);
  EXPECT_EQ(sample(before, "marvolin_model_info{role=\"embedder\",repo=\"org/tiny-emb\",dim=\"32\"}"), 1);
  EXPECT_NE(before.find("\nmarvolin_build_info{version=\"0.1.0\",instruction_set=\""), std::string::npos) << before;
  EXPECT_GT(sample(before, "process_resident_memory_bytes"), 0);

  auto stub = marvolin::v1::InferenceService::NewStub(channel_to(port));
  {
    marvolin::v1::EmbedRequest req;
    req.add_texts("hello world");
    req.add_texts("again");
    marvolin::v1::EmbedResponse resp;
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->Embed(&ctx, req, &resp).ok());
  }
  {
    marvolin::v1::EmbedRequest req;
    req.add_texts("x");
    req.set_model("org/other");
    marvolin::v1::EmbedResponse resp;
    grpc::ClientContext ctx;
    EXPECT_EQ(stub->Embed(&ctx, req, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  const std::string after = http_get(metrics_port, "/metrics");
  EXPECT_EQ(sample(after, "marvolin_requests_total{method=\"Embed\",code=\"OK\"}"), 1);
  // The refused call counts as a request and in the durations, hence 1 + 1 = 2 below. The counts
  // for texts, tokenising, queueing and the forward pass reflect the successful call alone: two
  // texts in one pass.
  EXPECT_EQ(sample(after, "marvolin_requests_total{method=\"Embed\",code=\"INVALID_ARGUMENT\"}"), 1);
  EXPECT_EQ(sample(after, "marvolin_request_duration_seconds_count{method=\"Embed\"}"), 2);
  // Histogram buckets are cumulative, so the one for 60 seconds holds both calls if neither took
  // longer.
  EXPECT_EQ(sample(after, "marvolin_request_duration_seconds_bucket{method=\"Embed\",le=\"60\"}"), 2);
  EXPECT_GT(sample(after, "marvolin_request_duration_seconds_sum{method=\"Embed\"}"), 0);
  EXPECT_EQ(sample(after, "marvolin_texts_total{model=\"org/tiny-emb\",kind=\"embed\"}"), 2);
  EXPECT_GT(sample(after, "marvolin_tokens_total{model=\"org/tiny-emb\",kind=\"embed\"}"), 2);
  EXPECT_EQ(sample(after, "marvolin_forward_seconds_count{kind=\"embed\"}"), 1);
  EXPECT_EQ(sample(after, "marvolin_tokenize_seconds_count{kind=\"embed\"}"), 1);
  EXPECT_EQ(sample(after, "marvolin_queue_wait_seconds_count{kind=\"embed\"}"), 1);
  EXPECT_EQ(sample(after,
                   "marvolin_usage_calls_total{provider=\"local\",model=\"org/tiny-emb\",role=\"embedder\",kind=\"embed\"}"),
            1);
  EXPECT_EQ(sample(after, "marvolin_calls_in_flight"), 0);

  // A call whose request has not fully arrived is in flight until it ends.
  {
    grpc::GenericStub generic(channel_to(port));
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    auto call = generic.PrepareCall(&ctx, "/marvolin.v1.InferenceService/Embed", &cq);
    void* tag;
    bool ok;
    // Starts the call without sending any message, which leaves the server waiting for the
    // request.
    call->StartCall(nullptr);
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    std::string during;
    // The server may notice the call a little later, so the gauge is polled up to 500 times with
    // 20 ms pauses, about ten seconds. The empty string samples as -1, so the first fetch always
    // happens, without a pause.
    for (int i = 0; i < 500 && sample(during, "marvolin_calls_in_flight") != 1; ++i) {
      if (i) std::this_thread::sleep_for(20ms);
      during = http_get(metrics_port, "/metrics");
    }
    EXPECT_EQ(sample(during, "marvolin_calls_in_flight"), 1) << during;
    // A request encoded by hand: 0x0A is the tag of field 1 with wire type 2, 0x01 the length and
    // "x" the text.
    grpc::Slice s(std::string("\x0a\x01x", 3));
    grpc::ByteBuffer b(&s, 1);
    // WriteLast sends the message and half-closes in one operation, so no WritesDone follows.
    call->WriteLast(b, grpc::WriteOptions(), nullptr);
    cq.Next(&tag, &ok);
    grpc::ByteBuffer reply;
    call->Read(&reply, nullptr);
    cq.Next(&tag, &ok);
    grpc::Status st;
    call->Finish(&st, nullptr);
    cq.Next(&tag, &ok);
    EXPECT_TRUE(st.ok()) << st.error_message();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  const std::string end = http_get(metrics_port, "/metrics");
  EXPECT_EQ(sample(end, "marvolin_calls_in_flight"), 0);
  // One from the first call and one from this one; the refused call is counted under its own code.
  EXPECT_EQ(sample(end, "marvolin_requests_total{method=\"Embed\",code=\"OK\"}"), 2);
  p.signal(SIGINT);
  EXPECT_TRUE(exited_with(p.wait(30s), 0)) << p.err();
}

TEST(Operate, BadMetricsAddressIsAStartUpError) {
  // A variable that is set but empty is an error too, not a way to turn metrics off. The others
  // are a host name, a missing port, a port above 65535 and a trailing space.
  for (const std::string value : {"", "localhost:9090", "127.0.0.1", "0.0.0.0:99999", "[::1]:9090 "}) {
    SCOPED_TRACE(value);
    // The models directory does not exist either, yet the address error is the only one expected,
    // so the address has to be checked first.
    Process p(kBinary, {"--models-dir", "/nonexistent"}, offline_env({"MARVOLIN_METRICS_LISTEN=" + value}));
    EXPECT_TRUE(exited_with(p.wait(30s), 2));
    EXPECT_EQ(p.err(), "marvolin-infer: MARVOLIN_METRICS_LISTEN \"" + value + "\": invalid socket address syntax\n");
  }
}

}  // namespace
}  // namespace marvolin::testing
