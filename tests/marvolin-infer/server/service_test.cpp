// The serving stack end to end in one process: real gRPC over loopback, doubles for the models.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "tests/marvolin-infer/server/doubles.h"

namespace marvolin::testing {
namespace {

using infer::InferState;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The raw-byte checks below spell out the lengths of these names: \x07 stands before kEmbedId and
// \x08 before kRerankId. A name of another length needs those prefixes changed too.
constexpr const char* kEmbedId = "org/emb";
constexpr const char* kRerankId = "cross/rr";

// A null behaviour is replaced by a fresh default one. A test that passes its own keeps a share in
// it, so it can change how the model acts between calls while the server is running. A model that
// is not asked for leaves its optional empty, which is how a switched-off operation is set up.
std::shared_ptr<InferState> make_state(bool embed, bool rerank, std::shared_ptr<ModelBehaviour> eb = nullptr,
                                       std::shared_ptr<ModelBehaviour> rb = nullptr) {
  auto s = std::make_shared<InferState>();
  if (embed)
    s->embedder.emplace(std::make_shared<FakeEmbedder>(4, eb ? eb : std::make_shared<ModelBehaviour>()), kEmbedId);
  if (rerank) s->reranker.emplace(std::make_shared<FakeReranker>(rb ? rb : std::make_shared<ModelBehaviour>()), kRerankId);
  return s;
}

TEST(Capabilities, ReportWhatIsLoaded) {
  {
    // The first block reads the answer through the generated stub, the second compares raw bytes,
    // because a parsed message cannot tell an omitted field from one sent with its default value.
    TestServer server(make_state(true, true));
    marvolin::v1::GetCapabilitiesResponse r;
    grpc::ClientContext ctx;
    ASSERT_TRUE(server.stub()->GetCapabilities(&ctx, {}, &r).ok());
    EXPECT_TRUE(r.embed_enabled());
    EXPECT_TRUE(r.rerank_enabled());
    EXPECT_EQ(r.embed_dim(), 4u);
    EXPECT_EQ(std::vector<std::string>(r.models().begin(), r.models().end()),
              (std::vector<std::string>{kEmbedId, kRerankId}));
    EXPECT_EQ(r.device(), "cpu");
    EXPECT_EQ(r.version(), "0.1.0");
  }
  {
    TestServer server(make_state(false, true));
    // Unknown fields in the request are skipped; the bytes show fields 1 and 3 are omitted.
    auto reply = raw_call(*server.channel(), "/marvolin.v1.InferenceService/GetCapabilities",
                          std::string("\x08\x01\x12\x02hi", 6));
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    // In order: field 2 true (10 01), field 4 with the 8-byte model name (22 08), field 5 "cpu"
    // (2a 03) and field 6 "0.1.0" (32 05). The literals are split after \x03 and \x05 because a
    // hex escape takes in every hex digit that follows it, so "\x03cpu" would swallow the c.
    EXPECT_EQ(reply.body, std::string("\x10\x01\x22\x08") + kRerankId + "\x2a\x03" "cpu\x32\x05" "0.1.0");
  }
}

// Every text reaches the model unchanged and in order, and every vector comes back in order.
TEST(Embed, VectorsModelAndLine) {
  TestServer server(make_state(true, false));
  // The list holds an exact duplicate, an empty text, a near match and multi-byte UTF-8, so
  // dropping empty texts, merging equal ones or changing bytes would show up in the count or the
  // vectors.
  const std::vector<std::string> texts = {"hello", "", "hellp", "h\xc3\xa9llo w\xc3\xb6rld", "hello"};
  // An empty model name is accepted as well as the exact one, and the answer names the loaded
  // model in both cases.
  for (std::string model : {"", kEmbedId}) {
    marvolin::v1::EmbedRequest req;
    for (const auto& t : texts) req.add_texts(t);
    req.set_model(model);
    marvolin::v1::EmbedResponse resp;
    grpc::ClientContext ctx;
    CaptureStderr();
    auto st = server.stub()->Embed(&ctx, req, &resp);
    // The capture ends as soon as the client has its answer, so the test relies on the server
    // writing its line before it finishes the call.
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.embeddings_size(), static_cast<int>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(std::vector<float>(resp.embeddings(i).values().begin(), resp.embeddings(i).values().end()),
                fake_vector(texts[i], i, 4))
          << "text " << i;
    EXPECT_EQ(resp.model(), kEmbedId);
    // regex_match has to cover the whole capture, so a second line or any stray output fails the
    // test too.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[\d+\.\d{3}\] embed n=5 \d+ms\n)"))) << err;
  }
}

TEST(Embed, NoTextsAndEmptyVectors) {
  auto b = std::make_shared<ModelBehaviour>();
  TestServer server(make_state(true, false, b));
  CaptureStderr();
  // Zero bytes are a valid Protobuf message with every field at its default, here no texts and no
  // model name.
  auto none = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", "");
  std::string err = GetCapturedStderr();
  ASSERT_TRUE(none.status.ok());
  // With no vectors, field 1 is absent altogether and only field 2, the model name, remains.
  EXPECT_EQ(none.body, std::string("\x12\x07") + kEmbedId);
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[\d+\.\d{3}\] embed n=0 \d+ms\n)"))) << err;

  // The server's embedder shares this object, so the new settings apply to the next call without a
  // restart. They are set between calls, when no computation is reading them.
  b->empty_vectors = true;
  b->not_ready_polls = 3;  // the executor keeps polling until the computation is ready
  CaptureStderr();
  auto empty = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", std::string("\x0a\x01x\x0a\x00", 5));
  GetCapturedStderr();
  ASSERT_TRUE(empty.status.ok());
  // Each empty vector is still written as an element of length zero (0a 00), so two texts give two
  // entries and positions keep matching. The explicit length 6 is needed because the literal
  // contains NUL bytes, at which a plain C string would end.
  EXPECT_EQ(empty.body, std::string("\x0a\x00\x0a\x00\x12\x07", 6) + kEmbedId);
}

// The line's layout: seconds, a full stop and the milliseconds of the second in three digits.
TEST(CallLine, Formatting) {
  struct Case {
    long long unix_ms, elapsed_ms;
    std::string line;
  };
  // The cases cover the padding: 1700000000007 ms splits into 1700000000 s and 7 ms, printed as
  // .007, and 1700000001000 rolls over to .000. A negative time is printed as zero, not with a
  // minus sign.
  const std::vector<Case> cases = {
      {1700000000007, 7, "[1700000000.007] embed n=3 7ms"},
      {1700000000070, 0, "[1700000000.070] embed n=3 0ms"},
      {1700000000999, 12345, "[1700000000.999] embed n=3 12345ms"},
      {1700000001000, 1, "[1700000001.000] embed n=3 1ms"},
      {7, 7, "[0.007] embed n=3 7ms"},
      {-1500, 2, "[0.000] embed n=3 2ms"},  // a clock before the epoch
  };
  for (const auto& c : cases) EXPECT_EQ(infer::call_line("embed", 3, c.unix_ms, c.elapsed_ms), c.line);
  // The message's quotes and line feed come out as backslash escapes, so a failure stays on one
  // line whatever the backend reports.
  EXPECT_EQ(infer::call_failed_line("rerank", 0, 1700000000042, 5, "a \"b\"\n"),
            R"([1700000000.042] rerank n=0 FAILED after 5ms: status: Internal, message: "a \"b\"\n", details: [], metadata: {})");
}

// One refused call: which models are loaded, the raw request bytes, and the exact status expected.
// The message is compared in full, so its wording is part of what is tested.
struct Refusal {
  const char* name;
  bool embed_loaded, rerank_loaded;
  const char* path;
  std::string request;
  grpc::StatusCode code;
  std::string message;
};

TEST(Service, RefusalsWriteNoLine) {
  // The first case sends model "x" to a server without an embedder and still expects
  // UNIMPLEMENTED: the check for a loaded model comes before the check of the name. Names are
  // compared with case, and a refused name is quoted with escapes, so the line feed in the fourth
  // case appears as \n in the status message.
  const std::vector<Refusal> cases = {
      {"embed switched off, even naming another model", false, true, "/marvolin.v1.InferenceService/Embed",
       std::string("\x12\x01x", 3), grpc::StatusCode::UNIMPLEMENTED,
       "this sidecar was started with --no-embed (rerank only)"},
      {"rerank switched off", true, false, "/marvolin.v1.InferenceService/Rerank", "",
       grpc::StatusCode::UNIMPLEMENTED, "this sidecar was started with --no-rerank (embeddings only)"},
      {"embed model in another letter case", true, true, "/marvolin.v1.InferenceService/Embed",
       std::string("\x12\x07ORG/EMB", 9), grpc::StatusCode::INVALID_ARGUMENT,
       R"(unknown embed model "ORG/EMB" (serving "org/emb"))"},
      {"quote and line feed in the model name", true, true, "/marvolin.v1.InferenceService/Embed",
       std::string("\x12\x04" "a\"\nb", 6), grpc::StatusCode::INVALID_ARGUMENT,
       R"(unknown embed model "a\"\nb" (serving "org/emb"))"},
      {"rerank model mismatch", true, true, "/marvolin.v1.InferenceService/Rerank", std::string("\x1a\x01z", 3),
       grpc::StatusCode::INVALID_ARGUMENT, R"(unknown rerank model "z" (serving "cross/rr"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server because the set of loaded models differs between them.
    TestServer server(make_state(c.embed_loaded, c.rerank_loaded));
    CaptureStderr();
    auto r = raw_call(*server.channel(), c.path, c.request);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(r.status.error_code(), c.code);
    EXPECT_EQ(r.status.error_message(), c.message);
  }
}

TEST(Service, BackendFailuresBecomeInternal) {
  auto eb = std::make_shared<ModelBehaviour>();
  auto rb = std::make_shared<ModelBehaviour>();
  eb->fail = "tokenize: \"bad\" input";
  rb->fail = "local reranker 'cross/rr': forward: boom";
  TestServer server(make_state(true, true, eb, rb));

  CaptureStderr();
  auto e = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", std::string("\x0a\x01x", 3));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(e.status.error_code(), grpc::StatusCode::INTERNAL);
  // An embedder failure gains the "inference backend error" prefix, while the reranker's text
  // below is passed on unchanged.
  EXPECT_EQ(e.status.error_message(), "inference backend error (retryable=false): tokenize: \"bad\" input");
  // The status carries the quotes as they are, but the line on stderr escapes them, hence the
  // backslash before each quote in this pattern.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\[\d+\.\d{3}\] embed n=1 FAILED after \d+ms: status: Internal, message: )"
                      R"("inference backend error \(retryable=false\): tokenize: \\"bad\\" input", details: \[\], metadata: \{\}\n)")))
      << err;

  CaptureStderr();
  // Two documents of length zero (12 00 twice) still count, which gives n=2 in the line.
  auto r = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Rerank", std::string("\x12\x00\x12\x00", 4));
  err = GetCapturedStderr();
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.status.error_message(), rb->fail);
  EXPECT_NE(err.find("] rerank n=2 FAILED after "), std::string::npos) << err;

  // A model that throws fails the call with the task's description; the service carries on.
  eb->fail.reset();
  // The failure text is cleared first so that the exception is the only fault left. The request is
  // empty, yet the expected "kaboom" shows that a call with no texts still reaches the model.
  eb->throw_exception = true;
  CaptureStderr();
  auto t = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", "");
  GetCapturedStderr();
  EXPECT_EQ(t.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(t.status.error_message(), "embed task join: task failed: kaboom");
  eb->throw_exception = false;
  CaptureStderr();
  // The same server and model answer this call, so the exception has left nothing broken behind.
  auto ok = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", "");
  GetCapturedStderr();
  EXPECT_TRUE(ok.status.ok());
}

// The query and every document reach the model unchanged; the scores come back in document order.
TEST(Rerank, ScoresInDocumentOrder) {
  TestServer server(make_state(false, true));
  struct Case {
    std::string query;
    std::vector<std::string> documents;
  };
  // The documents include an empty one and one equal to the query. The last case is the first pair
  // of the first case with query and document exchanged.
  const std::vector<Case> cases = {
      {"what is the capital of france", {"paris", "bananas are yellow", "", "what is the capital of france"}},
      {"", {"a document", "another one"}},
      {"paris", {"what is the capital of france"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    marvolin::v1::RerankRequest req;
    req.set_query(c.query);
    for (const auto& d : c.documents) req.add_documents(d);
    req.set_model(kRerankId);
    marvolin::v1::RerankResponse resp;
    grpc::ClientContext ctx;
    CaptureStderr();
    auto st = server.stub()->Rerank(&ctx, req, &resp);
    std::string err = GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The expected scores are built in document order and compared for exact equality, so a
    // reordering or a rounding on the way would fail.
    std::vector<float> want;
    for (const auto& d : c.documents) want.push_back(fake_score(c.query, d));
    EXPECT_EQ(std::vector<float>(resp.scores().begin(), resp.scores().end()), want);
    EXPECT_EQ(resp.model(), kRerankId);
    EXPECT_TRUE(std::regex_match(err, std::regex("\\[\\d+\\.\\d{3}\\] rerank n=" +
                                                 std::to_string(c.documents.size()) + " \\d+ms\n")))
        << err;
  }

  CaptureStderr();
  auto none = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Rerank", "");
  GetCapturedStderr();
  ASSERT_TRUE(none.status.ok());
  // No documents means no score field at all, only the model name in field 2.
  EXPECT_EQ(none.body, std::string("\x12\x08") + kRerankId);
}

TEST(Wire, UnknownPathsAreUnimplemented) {
  TestServer server(make_state(true, true));
  // Paths are matched exactly: another letter case, a trailing slash, a missing method and a
  // foreign service all miss. For the health service only List is tried here.
  for (const char* path : {"/marvolin.v1.InferenceService/embed", "/marvolin.v1.InferenceService/Embed/",
                           "/marvolin.v1.InferenceService/", "/marvolin.v1.Other/Embed",
                           "/grpc.health.v1.Health/List", "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"}) {
    SCOPED_TRACE(path);
    auto r = raw_call(*server.channel(), path, "\x0a\x01x");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // The empty message sets an unknown path apart from a switched-off operation, which has the
    // same code but explains itself.
    EXPECT_EQ(r.status.error_message(), "");
    EXPECT_EQ(r.body, "");
  }
}

TEST(Wire, RequestErrors) {
  TestServer server(make_state(true, true));
  CaptureStderr();
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the text is
  // invalid although the field itself is well formed.
  auto utf8 = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", std::string("\x0a\x02\xc3\x28", 4));
  EXPECT_EQ(utf8.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(utf8.status.error_message(),
            "failed to decode Protobuf message: EmbedRequest.texts: invalid string value: data is not UTF-8 encoded");
  // The length 1 matters: without it the literal would end at its NUL and become an empty, valid
  // request.
  auto tag0 = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Rerank", std::string("\x00", 1));
  EXPECT_EQ(tag0.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(tag0.status.error_message(), "failed to decode Protobuf message: invalid tag value: 0");
  EXPECT_EQ(GetCapturedStderr(), "");

  // gRPC core refuses compressed requests itself, before the dispatcher sees them.
  auto gz = raw_call(*server.channel(), "/marvolin.v1.InferenceService/Embed", std::string(100, 'x'),
                     [](grpc::ClientContext& c) { c.set_compression_algorithm(GRPC_COMPRESS_GZIP); });
  EXPECT_EQ(gz.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(gz.status.error_message(), "Compression algorithm 'gzip' is disabled.");
}

// Exactly 4 MiB is accepted, one byte more is refused with the size in the message.
TEST(Wire, FourMebibyteLimit) {
  TestServer server(make_state(true, true));
  // A send limit of -1 means no limit, so the client lets the large messages through and the
  // refusal has to come from the server. The lambda is called on the spot because the setter
  // returns nothing to chain on.
  auto channel = grpc::CreateCustomChannel(server.target(), grpc::InsecureChannelCredentials(), [] {
    grpc::ChannelArguments a;
    a.SetMaxSendMessageSize(-1);
    return a;
  }());
  const std::size_t limit = 4 * 1024 * 1024;
  // Field 1 of an EmbedRequest: tag byte, 4-byte length varint, then the text.
  auto request_of_size = [](std::size_t total) {
    // The five bytes taken off are the tag and the four-byte length. A total below 5 would wrap
    // around, and the length must stay under 2^28 to fit four groups of seven bits.
    const std::size_t text = total - 5;
    std::string r = "\x0a";
    std::size_t v = text;
    // Writes the length seven bits at a time, lowest first, with the top bit set on all but the
    // last byte. For a total of 4194304 the text is 4194299 bytes long, which gives fb ff ff 01.
    for (int i = 0; i < 4; ++i) {
      r.push_back(static_cast<char>((v & 0x7F) | (i < 3 ? 0x80 : 0)));
      v >>= 7;
    }
    r.append(text, 'a');
    return r;
  };
  CaptureStderr();
  auto at = raw_call(*channel, "/marvolin.v1.InferenceService/Embed", request_of_size(limit));
  auto over = raw_call(*channel, "/marvolin.v1.InferenceService/Embed", request_of_size(limit + 1));
  auto far_over = raw_call(*channel, "/marvolin.v1.InferenceService/Embed", request_of_size(4 * limit));
  GetCapturedStderr();
  EXPECT_TRUE(at.status.ok()) << at.status.error_message();
  // gRPC's own receive limit answers with RESOURCE_EXHAUSTED, so OUT_OF_RANGE shows that the
  // serving code applies this limit itself.
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(far_over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(far_over.status.error_message(),
            "Error, decoded message length too large: found 16777216 bytes, the limit is: 4194304 bytes");
}

TEST(Wire, StreamWithoutMessage) {
  TestServer server(make_state(true, true));
  // The generic stub allows a call that opens and half-closes without ever writing a message,
  // which a generated unary stub cannot do.
  grpc::GenericStub stub(server.channel());
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  auto call = stub.PrepareCall(&ctx, "/marvolin.v1.InferenceService/Embed", &cq);
  void* tag;
  bool ok;
  // Each operation is awaited on the queue before the next one starts, so only one is ever pending
  // and the tag values need not be compared.
  call->StartCall(reinterpret_cast<void*>(1));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  call->WritesDone(reinterpret_cast<void*>(2));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(3));
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "Missing request message.");
  // A completion queue must be shut down and drained before it is destroyed. Next returns false
  // once it is both shut down and empty, which ends the loop.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace marvolin::testing

namespace marvolin::testing {
namespace {

// The response as an independent HTTP/2 peer sees it: headers, trailers and body size.
std::string h2_probe(const TestServer& server, const std::string& path, const std::string& body_hex) {
  // Takes what follows the last colon, so colons inside the address itself do no harm.
  std::string port = server.target().substr(server.target().rfind(':') + 1);
  // The path stands in single quotes and so must not contain one. The hex body is unquoted and has
  // to be non-empty and free of spaces to arrive as one argument.
  std::string cmd = "/usr/bin/python3 " MARVOLIN_H2_PROBE " " + port + " '" + path + "' " + body_hex;
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  // If the probe cannot be started, the result is an empty string, which fails the caller's
  // comparison.
  return out;
}

TEST(Wire, TrailersOnlyAnswersOnTheWire) {
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 absent";
  TestServer server(make_state(true, true));
  // These six bytes are a complete message: flag 0, length 1 and one byte of content. A single
  // header block means that the status travels with the response headers, with no separate
  // trailers; status 12 is UNIMPLEMENTED, and its empty message is not sent.
  EXPECT_EQ(h2_probe(server, "/marvolin.v1.InferenceService/embed", "000000000100"),
            ":status: 200\ncontent-type: application/grpc\ngrpc-status: 12\nheader blocks: 1\nbody bytes: 0\n");
  // A body that ends inside the 5-byte message prefix holds no message.
  EXPECT_EQ(h2_probe(server, "/marvolin.v1.InferenceService/Rerank", "000000"),
            ":status: 200\ncontent-type: application/grpc\ngrpc-status: 13\ngrpc-message: Missing request message.\n"
            "header blocks: 1\nbody bytes: 0\n");
}

}  // namespace
}  // namespace marvolin::testing
