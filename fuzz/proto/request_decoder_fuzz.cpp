// The request decoder against libprotobuf's own parser of the same schema: for any bytes both
// accept or both refuse, and what both accept decodes to the same fields. Three differences are
// allowed, all refusals our contract adds where libprotobuf is lenient: a known field sent with
// another wire type (libprotobuf keeps it aside as an unknown field), a key whose varint holds
// more than 32 bits, and a ten-byte varint whose last byte holds more than bit 63 (libprotobuf
// drops the high bits of both); and one acceptance: a key written in more than five bytes (with
// leading zero groups), which libprotobuf refuses and our contract reads like any varint.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "marvolin-proto/src/wire/codec.h"
#include "marvolin/v1/inference.pb.h"

namespace {

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "request decoder disagrees with libprotobuf: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// Whether libprotobuf set aside a field whose number the message knows (so it came with a
// wire type other than length-delimited).
bool known_field_kept_unknown(const google::protobuf::Message& m, std::initializer_list<int> known) {
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i)
    for (int n : known)
      if (unknown.field(i).number() == n) return true;
  return false;
}

// Whether some key, at the top or inside a group, is written in more than five bytes. Walks
// the fields only as far as it can; bytes it cannot walk answer false.
bool has_long_key(std::string_view b) {
  std::size_t pos = 0;
  auto varint = [&](std::size_t* len) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 10 && pos < b.size(); ++i) {
      const auto byte = static_cast<unsigned char>(b[pos++]);
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) {
        if (len) *len = i + 1;
        return v;
      }
    }
    return std::nullopt;
  };
  while (pos < b.size()) {
    std::size_t key_len = 0;
    auto key = varint(&key_len);
    if (!key) return false;
    if (key_len > 5) return true;
    switch (*key & 7) {
      case 0: if (!varint(nullptr)) return false; break;
      case 1: pos += 8; break;
      case 5: pos += 4; break;
      case 2: {
        auto n = varint(nullptr);
        if (!n || *n > b.size() - pos) return false;
        pos += *n;
        break;
      }
      case 3: case 4: break;  // group bounds: the keys inside are walked in turn
      default: return false;
    }
  }
  return false;
}

// Both accepted, both refused, or an allowed difference; the fields when both accepted
// are compared by the caller.
template <class Ours>
bool same_outcome(const char* message, std::string_view bytes, const Ours& ours, bool theirs_ok,
                  const google::protobuf::Message& theirs, std::initializer_list<int> known) {
  if (!ours && !std::string_view(ours.error()).starts_with(kPrefix)) fail(message, ours.error());
  if (ours.has_value() == theirs_ok) return theirs_ok;
  if (!ours && theirs_ok) {
    const std::string_view why(ours.error());
    if (known_field_kept_unknown(theirs, known) && why.find(": invalid wire type: ") != std::string_view::npos)
      return false;
    if (why.starts_with(std::string(kPrefix) + "invalid key value: ")) return false;
    if (why == std::string(kPrefix) + "invalid varint") return false;
  }
  if (ours && !theirs_ok && has_long_key(bytes)) return false;
  fail(message, ours ? "accepted here, refused by libprotobuf" : ours.error());
}

std::vector<std::string> strings(const google::protobuf::RepeatedPtrField<std::string>& r) {
  return {r.begin(), r.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  using namespace marvolin::proto;

  auto e = decode_embed_request(bytes);
  marvolin::v1::EmbedRequest re;
  const bool re_ok = re.ParseFromString(bytes);
  if (same_outcome("EmbedRequest", bytes, e, re_ok, re, {1, 2})) {
    if (e->texts != strings(re.texts())) fail("EmbedRequest", "texts differ");
    if (e->model != re.model()) fail("EmbedRequest", "model differs");
    // Re-encoding what was decoded as a response exercises the encoder on the same values.
    EmbedResponse r;
    r.model = e->model;
    r.embeddings.resize(e->texts.size());
    if (encode(r).size() != encoded_size(r)) std::abort();
  }

  auto rr = decode_rerank_request(bytes);
  marvolin::v1::RerankRequest rre;
  const bool rre_ok = rre.ParseFromString(bytes);
  if (same_outcome("RerankRequest", bytes, rr, rre_ok, rre, {1, 2, 3})) {
    if (rr->query != rre.query()) fail("RerankRequest", "query differs");
    if (rr->documents != strings(rre.documents())) fail("RerankRequest", "documents differ");
    if (rr->model != rre.model()) fail("RerankRequest", "model differs");
  }

  auto c = decode_get_capabilities_request(bytes);
  marvolin::v1::GetCapabilitiesRequest rc;
  same_outcome("GetCapabilitiesRequest", bytes, c, rc.ParseFromString(bytes), rc, {});
  return 0;
}
