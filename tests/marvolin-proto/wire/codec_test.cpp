/*
 * Tests a hand-written protobuf codec in both directions. Decoders are fed raw wire bytes and must
 * return either the fields or an exact error text, and the outline functions must agree with them
 * on the same input. Encoders are held to literal bytes and to what the protobuf runtime
 * serialises. The size functions and the in-place writer are then compared with the ordinary
 * encoder, so a change to the layout has to be made in each of these together.
 */
#include "marvolin-proto/src/wire/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "marvolin/v1/inference.pb.h"

namespace marvolin::proto {
namespace {

using namespace std::string_literals;

// After this prefix comes the cause, preceded by "Message.field: " when the fault lies in a field
// the decoder knows. Faults in keys or in skipped fields have no such place.
constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// One decoder input with its expected outcome. When `error` is set, `texts` and `model` are not
// looked at.
struct EmbedCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> texts;
  std::string model;
  std::string error;  // empty: decodes
};

// A key is the field number times 8 plus the wire type, so 0x0a is field 1 (texts) and 0x12 is
// field 2 (model), both length-delimited. The malformed rows fix which error is reported: the key
// 80 80 80 80 10 decodes to 0x10 << 28 = 4294967296, one more than 32 bits can hold, and is quoted
// in full.
TEST(RequestDecoder, EmbedRequestTable) {
  // The `s` suffix keeps embedded zero bytes, which a plain C string would end at. Literals are
  // split after some escapes because a hex escape takes in any hex digits that follow: "\x01" "a"
  // written as one piece would be read as \x01a.
  const std::vector<EmbedCase> cases = {
      {"empty message", "", {}, "", ""},
      {"texts keep wire order around model", "\x0a\x01" "a" "\x12\x01m" "\x0a\x01" "b"s, {"a", "b"}, "m", ""},
      {"empty text element", "\x0a\x00"s, {""}, "", ""},
      {"last model wins", "\x12\x01x\x12\x01y"s, {}, "y", ""},
      {"unknown varint, fixed64, len, fixed32 and group skipped",
       "\x18\x96\x01" "\x21" "12345678" "\x2a\x02zz" "\x35" "abcd" "\x3b\x08\x01\x3c" "\x0a\x01t"s, {"t"}, "", ""},
      {"unknown field number above 2^28", "\xf8\xff\xff\xff\x0f\x01\x0a\x01t"s, {"t"}, "", ""},
      {"multi-byte UTF-8", "\x0a\x07\xc3\xa9\xe2\x82\xac\xc2\xa0"s, {"\xc3\xa9\xe2\x82\xac\xc2\xa0"}, "", ""},
      {"invalid UTF-8 in texts", "\x0a\x01\xff"s, {}, "", "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in model", "\x12\x03\xed\xa0\x80"s, {}, "", "EmbedRequest.model: invalid string value: data is not UTF-8 encoded"},
      {"overlong encoding", "\x0a\x02\xc0\x80"s, {}, "", "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded"},
      {"truncated multi-byte sequence", "\x0a\x02\xe2\x82"s, {}, "", "EmbedRequest.texts: invalid string value: data is not UTF-8 encoded"},
      {"texts as varint", "\x08\x01"s, {}, "", "EmbedRequest.texts: invalid wire type: Varint (expected LengthDelimited)"},
      {"model as fixed32", "\x15" "abcd"s, {}, "", "EmbedRequest.model: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"text longer than the rest", "\x0a\x05" "ab"s, {}, "", "EmbedRequest.texts: buffer underflow"},
      {"truncated length", "\x0a"s, {}, "", "EmbedRequest.texts: invalid varint"},
      {"tag zero", "\x02\x00"s, {}, "", "invalid tag value: 0"},
      {"wire type 6", "\x0e"s, {}, "", "invalid wire type value: 6"},
      {"wire type 7", "\x0f"s, {}, "", "invalid wire type value: 7"},
      {"key above 32 bits", "\x80\x80\x80\x80\x10"s, {}, "", "invalid key value: 4294967296"},
      {"truncated key", "\x80"s, {}, "", "invalid varint"},
      {"eleven-byte varint key", "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, {}, "", "invalid varint"},
      {"unknown fixed64 truncated", "\x21" "123"s, {}, "", "buffer underflow"},
      {"unknown length past the end", "\x2a\x05z"s, {}, "", "buffer underflow"},
      {"stray end group", "\x3c"s, {}, "", "unexpected end group tag"},
      {"group closed by another tag", "\x3b\x44"s, {}, "", "unexpected end group tag"},
      {"unterminated group", "\x3b\x08\x01"s, {}, "", "invalid varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_embed_request(c.bytes);
    if (c.error.empty()) {
      // gtest evaluates the streamed r.error() only if the assertion fails, so it isn't called on
      // a successful result.
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->texts, c.texts);
      EXPECT_EQ(r->model, c.model);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kPrefix + c.error);
    }
  }
}

TEST(RequestDecoder, RerankRequestFieldsAndPlaces) {
  // Fields arrive out of order and two of them repeat. The single-valued query takes its last
  // value, "qq", while documents collects both entries in wire order, including the empty one.
  auto ok = decode_rerank_request("\x12\x01" "a" "\x0a\x01q" "\x1a\x01m" "\x12\x00" "\x0a\x02qq"s);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->query, "qq");
  EXPECT_EQ(ok->documents, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(ok->model, "m");

  // A lone continuation byte (0x80) is not valid UTF-8.
  auto bad_doc = decode_rerank_request("\x12\x01\x80"s);
  ASSERT_FALSE(bad_doc.has_value());
  EXPECT_EQ(bad_doc.error(), std::string(kPrefix) + "RerankRequest.documents: invalid string value: data is not UTF-8 encoded");
  // Key 0x09 is field 1 with wire type 1, so the mismatch is reported before the eight bytes are
  // used as text.
  auto bad_query = decode_rerank_request("\x09" "12345678"s);
  ASSERT_FALSE(bad_query.has_value());
  EXPECT_EQ(bad_query.error(), std::string(kPrefix) + "RerankRequest.query: invalid wire type: SixtyFourBit (expected LengthDelimited)");
}

// This message has no fields the decoder knows, so a varint, a string and a fixed32 are all
// stepped over. Skipping still checks bounds: the last input announces five bytes and has none,
// and the error names no field.
TEST(RequestDecoder, CapabilitiesRequestSkipsEveryField) {
  EXPECT_TRUE(decode_get_capabilities_request("").has_value());
  EXPECT_TRUE(decode_get_capabilities_request("\x08\x01\x12\x02hi\x1d" "abcd"s).has_value());
  auto bad = decode_get_capabilities_request("\x0a\x05"s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::string(kPrefix) + "buffer underflow");
}

// Each byte opens another group, so nesting depth grows with input length and needs a limit to
// protect the stack. The exact text matters: without a limit below 200 the decoder would run out
// of input and report "invalid varint", as for the unterminated group above.
TEST(RequestDecoder, GroupNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "\x0b";  // field 1 start group, never closed
  auto r = decode_get_capabilities_request(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string(kPrefix) + "recursion limit reached");
}

TEST(ResponseEncoder, ExactBytes) {
  EmbedResponse empty_vectors;
  empty_vectors.embeddings.resize(2);
  empty_vectors.model = "m";
  // Empty vectors are still written as zero-length elements, because dropping them would change
  // how many embeddings the reader sees. An empty model, being a single field, is left out.
  EXPECT_EQ(encode(empty_vectors), "\x0a\x00\x0a\x00\x12\x01m"s);

  EXPECT_EQ(encode(EmbedResponse{}), "");
  EXPECT_EQ(encode(EmbedResponse{{}, "org/x"}), "\x12\x05org/x"s);

  EmbedResponse one;
  one.embeddings.push_back({{1.0f, -2.0f}});
  // The outer length is 10: two bytes of inner key and length plus eight bytes of packed floats.
  // 1.0f is 00 00 80 3f in little-endian order and -2.0f is 00 00 00 c0.
  EXPECT_EQ(encode(one), "\x0a\x0a\x0a\x08\x00\x00\x80\x3f\x00\x00\x00\xc0"s);

  EXPECT_EQ(encode(RerankResponse{{}, "r"}), "\x12\x01r"s);
  EXPECT_EQ(encode(RerankResponse{{0.5f}, ""}), "\x0a\x04\x00\x00\x00\x3f"s);

  // False flags and a zero dimension are omitted, so the output starts with field 2 (0x10).
  GetCapabilitiesResponse rerank_only;
  rerank_only.rerank_enabled = true;
  rerank_only.models = {"cross/enc"};
  rerank_only.device = "cpu";
  rerank_only.version = "0.1.0";
  EXPECT_EQ(encode(rerank_only), "\x10\x01\x22\x09" "cross/enc" "\x2a\x03" "cpu" "\x32\x05" "0.1.0"s);

  GetCapabilitiesResponse both;
  both.embed_enabled = true;
  both.rerank_enabled = true;
  both.embed_dim = 384;
  both.models = {"a", ""};
  // 384 is 3 * 128 + 0, giving the varint 80 03. The empty string in `models` is kept as 22 00,
  // whereas the empty device and version vanish.
  EXPECT_EQ(encode(both), "\x08\x01\x10\x01\x18\x80\x03\x22\x01" "a" "\x22\x00"s);
}

// Our bytes must equal what the protobuf runtime writes for the same values.
TEST(ResponseEncoder, MatchesProtobufRuntime) {
  EmbedResponse ours;
  marvolin::v1::EmbedResponse theirs;
  // The sizes cover an empty vector, one whose length fits a single varint byte, and one of 40
  // floats, whose 160 bytes need two. The 300-character model does the same for strings.
  for (int n : {0, 3, 40}) {
    EmbeddingVector v;
    auto* tv = theirs.add_embeddings();
    for (int i = 0; i < n; ++i) {
      float f = static_cast<float>(i) * 0.37f - 5.0f;
      v.values.push_back(f);
      tv->add_values(f);
    }
    ours.embeddings.push_back(std::move(v));
  }
  ours.model = std::string(300, 'm');
  theirs.set_model(ours.model);
  EXPECT_EQ(encode(ours), theirs.SerializeAsString());

  RerankResponse r{{0.1f, 0.9f, 1e-30f}, "x"};
  marvolin::v1::RerankResponse tr;
  for (float f : r.scores) tr.add_scores(f);
  tr.set_model("x");
  EXPECT_EQ(encode(r), tr.SerializeAsString());

  // 0xFFFFFFFF is the largest dimension and takes a five-byte varint. The rerank flag is false
  // here, so the runtime's message simply leaves it unset.
  GetCapabilitiesResponse c{true, false, 0xFFFFFFFFu, {"e", "r"}, "cpu", "0.1.0"};
  marvolin::v1::GetCapabilitiesResponse tc;
  tc.set_embed_enabled(true);
  tc.set_embed_dim(0xFFFFFFFFu);
  tc.add_models("e");
  tc.add_models("r");
  tc.set_device("cpu");
  tc.set_version("0.1.0");
  EXPECT_EQ(encode(c), tc.SerializeAsString());
}

// The outline counts what decoding would give, and gives nothing where decoding fails.
TEST(RequestDecoder, OutlineWithoutDecoding) {
  // `items` is nullopt where decoding must fail; otherwise it is the expected number of texts.
  struct Case {
    std::string bytes;
    std::optional<std::size_t> items;
    std::string model;
  } embed_cases[] = {
      {"", 0, ""},
      {"\x0a\x00\x0a\x01x\x12\x01m\x0a\x00"s, 3, "m"},
      {"\x12\x01" "a\x12\x01" "b"s, 0, "b"},                 // the last model counts
      {"\x18\x05\x0a\x00"s, 1, ""},                     // unknown varint field skipped
      {"\x0a\x02\xc3\x28"s, std::nullopt, ""},          // text not UTF-8
      {"\x0a\x05" "ab"s, std::nullopt, ""},              // length past the end
      {"\x08\x01"s, std::nullopt, ""},                    // texts with the varint wire type
      {"\x00"s, std::nullopt, ""},                         // tag 0
  };
  for (const auto& c : embed_cases) {
    auto o = outline_embed_request(c.bytes);
    auto d = decode_embed_request(c.bytes);
    // This has to be an ASSERT: the lines below read `d` after testing only `o`, which is sound
    // only if both succeeded together.
    ASSERT_EQ(o.has_value(), d.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(o.has_value(), c.items.has_value());
    if (!o) continue;
    EXPECT_EQ(o->items, d->texts.size());
    EXPECT_EQ(o->items, *c.items);
    EXPECT_EQ(o->model, d->model);
    EXPECT_EQ(o->model, c.model);
  }
  // The outline's model is a view into the request bytes, which must outlive it.
  const std::string rerank_bytes = "\x0a\x01q\x12\x00\x12\x00\x1a\x02rr"s;
  // Only documents count as items, so the query adds nothing and the two empty documents give 2.
  auto r = outline_rerank_request(rerank_bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->items, 2u);
  EXPECT_EQ(r->model, "rr");
}

// The sizes known before any work equal the encoded sizes of the finished responses.
TEST(ResponseEncoder, SizesKnownBeforehand) {
  // The dimensions sit on either side of varint length steps: 31 floats take 124 bytes and a
  // one-byte length, 32 take 128 and two, and 4096 take 16384 and three. An error in the size of a
  // length prefix shows up at these points.
  for (std::size_t n : {0u, 1u, 3u, 130u})
    for (std::size_t dim : {0u, 1u, 31u, 32u, 384u, 4096u})
      for (std::size_t model : {0u, 5u, 200u}) {
        EmbedResponse e;
        e.embeddings.assign(n, EmbeddingVector{std::vector<float>(dim, 1.0f)});
        e.model.assign(model, 'm');
        EXPECT_EQ(embed_response_size(n, dim, model), encoded_size(e)) << n << " x " << dim << ", model " << model;
        RerankResponse r{std::vector<float>(n * dim, 0.5f), std::string(model, 'm')};
        // Scores form one packed field, so n * dim serves here just as a plain score count.
        EXPECT_EQ(rerank_response_size(n * dim, model), encoded_size(r)) << n * dim << ", model " << model;
      }
}

// Vectors put straight into place, in any order, give the same bytes as the finished record.
TEST(ResponseEncoder, WriterPutsVectorsInPlace) {
  // The writer is told count, dimension and model up front, so each vector's position can be
  // worked out before any vector exists. With dim 0 the put calls have no floats to read, and with
  // n 0 there are none.
  for (std::size_t n : {0u, 1u, 5u})
    for (std::size_t dim : {0u, 1u, 32u, 384u})
      for (std::string model : {"", "org/m"}) {
        EmbedResponse record;
        record.model = model;
        EmbedResponseWriter writer(n, dim, model);
        record.embeddings.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t i = n - 1 - k;  // last first
          std::vector<float> v(dim);
          // Values depend on both the vector and the position in it, so a vector put in the wrong
          // slot changes the bytes.
          for (std::size_t d = 0; d < dim; ++d) v[d] = static_cast<float>(i) * 0.5f - static_cast<float>(d) * 1e-3f;
          // put must come before the move on the next line, which leaves `v` empty.
          writer.put(i, v.data());
          record.embeddings[i].values = std::move(v);
        }
        // take() is called on an rvalue: it hands over the message and ends the use of the writer,
        // so it comes after the last put.
        EncodedMessage bytes = std::move(writer).take();
        // The length is passed explicitly because the message contains zero bytes.
        EXPECT_EQ(std::string(bytes.data(), bytes.size()), encode(record)) << n << " x " << dim << " " << model;
      }
}

}  // namespace
}  // namespace marvolin::proto
