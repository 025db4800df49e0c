// Hand-written rather than generated: clients rely on the exact decode error texts and on
// the exact response bytes, neither of which the protobuf runtime lets us choose.
#include "marvolin-proto/src/wire/codec.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/common/utf8.h"

namespace marvolin::proto {
namespace {

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";
// Passed to skip_field() as its starting budget. Each enclosing group uses up one, so a field
// inside 100 nested groups meets budget 0 and is refused, which also bounds the depth of the C++
// recursion.
constexpr int kRecursionLimit = 100;

// The low three bits of a key. Six and seven are also possible there, but read_key() rejects them,
// so later code sees these six values only.
enum WireType : unsigned { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Spelling used in the client-visible wire type errors. The default branch stands for kFixed32.
const char* wire_type_name(unsigned wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// Forward-only cursor over borrowed bytes: it copies nothing, and the views from take() point into
// the caller's buffer. A failed skip() leaves the position alone, while a failed varint() may have
// moved it.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool empty() const { return pos_ >= b_.size(); }
  std::size_t remaining() const { return b_.size() - pos_; }

  // A varint of at most ten bytes whose tenth byte holds only the top bit of 64.
  std::optional<std::uint64_t> varint() {
    // Groups of seven bits arrive lowest first: AC 02 gives 0x2C | (2 << 7) = 300.
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= b_.size()) return std::nullopt;
      auto byte = static_cast<unsigned char>(b_[pos_++]);
      // The tenth byte is shifted by 63, so only its lowest bit still fits in 64. A larger value
      // would lose bits or announce an eleventh byte.
      if (i == 9 && byte > 1) return std::nullopt;
      v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if (byte < 0x80) return v;
    }
    return std::nullopt;
  }

  // Compares in 64 bits before narrowing, so a huge length from the wire can neither wrap pos_ nor
  // be truncated into a small one.
  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // The caller must have checked n against remaining(). With a larger n, substr() would shorten
  // the view while pos_ still moved by n, and remaining() would wrap around.
  std::string_view take(std::size_t n) {
    auto s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

struct Key {
  std::uint32_t tag;
  unsigned wire_type;
};

// Errors here are reasons only; the caller adds the prefix and, for known fields, the place.
Result<Key> read_key(Reader& r) {
  auto key = r.varint();
  if (!key) return error("invalid varint");
  // Keys are limited to 32 bits, so the tag below has at most 29. Key 0x12 splits into wire type 2
  // and tag 2.
  if (*key > 0xFFFFFFFFull) return error("invalid key value: " + std::to_string(*key));
  unsigned wt = static_cast<unsigned>(*key & 7);
  if (wt > 5) return error("invalid wire type value: " + std::to_string(wt));
  auto tag = static_cast<std::uint32_t>(*key >> 3);
  if (tag == 0) return error("invalid tag value: 0");
  return Key{tag, wt};
}

// Consumes the value of a field whose key has already been read. Varints and groups are consumed
// inside the switch and leave len at 0; the other types only set len, and the skip at the end
// moves past their bytes.
Status skip_field(Reader& r, Key k, int budget) {
  if (budget == 0) return error("recursion limit reached");
  std::uint64_t len = 0;
  switch (k.wire_type) {
    case kVarint:
      if (!r.varint()) return error("invalid varint");
      break;
    case kFixed32: len = 4; break;
    case kFixed64: len = 8; break;
    case kLen: {
      auto n = r.varint();
      if (!n) return error("invalid varint");
      len = *n;
      break;
    }
    case kStartGroup:
      for (;;) {
        auto inner = read_key(r);
        if (!inner) return error(std::move(inner).error());
        if (inner->wire_type == kEndGroup) {
          // A group may be closed only by its own field number, so crossed groups are an error.
          // The break leaves the for loop, and the one after the loop leaves the switch.
          if (inner->tag != k.tag) return error("unexpected end group tag");
          break;
        }
        auto s = skip_field(r, *inner, budget - 1);
        if (!s) return s;
      }
      break;
    // Only kEndGroup gets here: an end key with no group open at this level.
    default:
      return error("unexpected end group tag");
  }
  if (!r.skip(len)) return error("buffer underflow");
  return {};
}

// Checks in a fixed order (wire type, length varint, bounds, UTF-8), which decides the error a
// client sees when several apply. The result is a copy, so it does not depend on the request
// buffer.
Result<std::string> read_string(Reader& r, unsigned wire_type) {
  if (wire_type != kLen)
    return error(std::string("invalid wire type: ") + wire_type_name(wire_type) + " (expected LengthDelimited)");
  auto n = r.varint();
  if (!n) return error("invalid varint");
  if (*n > r.remaining()) return error("buffer underflow");
  auto s = r.take(static_cast<std::size_t>(*n));
  if (!utf8::valid(s)) return error("invalid string value: data is not UTF-8 encoded");
  return std::string(s);
}

// One string-typed field of a request message: the name used in error places and where the
// decoded value goes.
struct StringField {
  // Each entry sets exactly one of single and repeated; decode_fields() tests repeated first and
  // otherwise writes through single without a null check.
  std::uint32_t number;
  std::string_view name;
  std::string* single = nullptr;
  std::vector<std::string>* repeated = nullptr;
};

// A pass over keys and lengths that allocates nothing: the number of elements of each string
// field and the last value of each, or nothing when decoding would fail (it then reports why).
// Lets a list of millions of texts be allocated once, and lets an oversized request be refused
// before it is decoded at all.
struct FieldOutline {
  std::size_t count = 0;
  // A view into the scanned bytes, valid only as long as they are. Stays empty when the field is
  // absent.
  std::string_view last;
};

// Results follow the order of numbers, not the field numbers themselves: for {1, 2, 3}, element 1
// describes field 2. The checks must stay the same as those of decode_fields(), or a request could
// be outlined and then fail to decode, or the reverse.
std::optional<std::vector<FieldOutline>> outline_fields(std::string_view bytes,
                                                        std::initializer_list<std::uint32_t> numbers) {
  std::vector<FieldOutline> out(numbers.size());
  Reader r(bytes);
  while (!r.empty()) {
    auto key = read_key(r);
    if (!key) return std::nullopt;
    std::size_t at = 0;
    for (std::uint32_t n : numbers) {
      if (n == key->tag) break;
      ++at;
    }
    // The search ran to the end, so the field is unknown: it is skipped, but must still be well
    // formed.
    if (at == numbers.size()) {
      if (!skip_field(r, *key, kRecursionLimit)) return std::nullopt;
      continue;
    }
    if (key->wire_type != kLen) return std::nullopt;
    auto n = r.varint();
    if (!n || *n > r.remaining()) return std::nullopt;
    auto s = r.take(static_cast<std::size_t>(*n));
    if (!utf8::valid(s)) return std::nullopt;
    ++out[at].count;
    // Overwriting keeps the last occurrence, the same one decode_fields() leaves in a single
    // field.
    out[at].last = s;
  }
  return out;
}

// Fills the targets in wire order and stops at the first error, possibly with some targets already
// set; the callers then drop the whole message. An outline must come from outline_fields() with
// the numbers in the same order as fields, because the two are matched by position.
Status decode_fields(std::string_view bytes, std::string_view message, std::initializer_list<StringField> fields,
                     const std::vector<FieldOutline>* outline = nullptr) {
  if (outline) {
    std::size_t at = 0;
    for (const auto& f : fields) {
      if (f.repeated) f.repeated->reserve(f.repeated->size() + (*outline)[at].count);
      ++at;
    }
  }
  Reader r(bytes);
  while (!r.empty()) {
    auto key = read_key(r);
    if (!key) return error(std::string(kPrefix) + key.error());
    const StringField* field = nullptr;
    for (const auto& f : fields)
      if (f.number == key->tag) field = &f;
    if (!field) {
      // An unknown field has no name to report, so its error carries the prefix and the reason but
      // no place.
      auto s = skip_field(r, *key, kRecursionLimit);
      if (!s) return error(std::string(kPrefix) + s.error());
      continue;
    }
    auto value = read_string(r, key->wire_type);
    if (!value) {
      // Builds texts such as "failed to decode Protobuf message: EmbedRequest.model: invalid wire
      // type: Varint (expected LengthDelimited)".
      std::string text(kPrefix);
      text.append(message).append(".").append(field->name).append(": ").append(value.error());
      return error(std::move(text));
    }
    // Repeated fields collect each occurrence in order; for a single field a later occurrence
    // replaces the earlier one.
    if (field->repeated)
      field->repeated->push_back(std::move(*value));
    else
      *field->single = std::move(*value);
  }
  return {};
}

// Encoding.

std::size_t varint_size(std::uint64_t v) {
  // Starts at 1 because zero still takes a byte. 127 needs one byte, 300 needs two.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The leading 1 is the key byte, which is enough only for field numbers up to 15. A payload of 200
// bytes takes 1 + 2 + 200 = 203.
std::size_t len_field_size(std::size_t payload) { return 1 + varint_size(payload) + payload; }

// Returns the position after the last byte written, as the other put functions do, so calls can be
// chained. 300 is written as AC 02.
char* put_varint(char* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

// Writes the key as a single byte, so field must not exceed 15: field 1 gives 0x0A, field 2 gives
// 0x12.
char* put_len_header(char* out, unsigned field, std::size_t payload) {
  *out++ = static_cast<char>((field << 3) | kLen);
  return put_varint(out, payload);
}

// Writes an empty string too, as a key and length 0. Repeated fields need that to keep their
// element count; callers leave out empty single fields themselves.
char* put_string(char* out, unsigned field, const std::string& s) {
  out = put_len_header(out, field, s.size());
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* put_floats(char* out, const float* v, std::size_t n) {
  static_assert(sizeof(float) == 4);
  // The wire wants little-endian floats, so such a host can copy them whole; others emit each
  // float lowest byte first.
  if constexpr (std::endian::native == std::endian::little) {
    if (n) std::memcpy(out, v, n * 4);
    return out + n * 4;
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      auto u = std::bit_cast<std::uint32_t>(v[k]);
      for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((u >> (8 * i)) & 0xFF);
    }
    return out;
  }
}

char* put_floats(char* out, const std::vector<float>& v) { return put_floats(out, v.data(), v.size()); }

// Returns 0 for an empty string, matching the checks in encode_to() that omit the field.
std::size_t optional_string_size(const std::string& s) { return s.empty() ? 0 : len_field_size(s.size()); }

// Size of the message inside one embeddings entry, without the entry's own header. Three floats
// give 1 + 1 + 12 = 14.
std::size_t vector_payload(const EmbeddingVector& v) {
  return v.values.empty() ? 0 : len_field_size(v.values.size() * 4);
}

}  // namespace

Result<GetCapabilitiesRequest> decode_get_capabilities_request(std::string_view bytes) {
  // No field is known, so all are skipped, yet malformed bytes still fail.
  auto s = decode_fields(bytes, "GetCapabilitiesRequest", {});
  if (!s) return error(std::move(s).error());
  return GetCapabilitiesRequest{};
}

std::optional<RequestOutline> outline_embed_request(std::string_view bytes) {
  auto o = outline_fields(bytes, {1, 2});
  if (!o) return std::nullopt;
  return RequestOutline{(*o)[0].count, (*o)[1].last};
}

std::optional<RequestOutline> outline_rerank_request(std::string_view bytes) {
  // The query is listed although its outline is not used, so that a bad wire type or invalid UTF-8
  // in it fails here as it does in decoding.
  auto o = outline_fields(bytes, {1, 2, 3});
  if (!o) return std::nullopt;
  return RequestOutline{(*o)[1].count, (*o)[2].last};
}

Result<EmbedRequest> decode_embed_request(std::string_view bytes) {
  EmbedRequest m;
  // Scanned first so that texts is reserved once at its final count. If the scan fails, decoding
  // runs without an outline and produces the error text.
  const auto outline = outline_fields(bytes, {1, 2});
  auto s = decode_fields(bytes, "EmbedRequest",
                         {{1, "texts", nullptr, &m.texts}, {2, "model", &m.model, nullptr}},
                         outline ? &*outline : nullptr);
  if (!s) return error(std::move(s).error());
  return m;
}

Result<RerankRequest> decode_rerank_request(std::string_view bytes) {
  RerankRequest m;
  // The numbers must stay in the order of the field list below.
  const auto outline = outline_fields(bytes, {1, 2, 3});
  auto s = decode_fields(bytes, "RerankRequest",
                         {{1, "query", &m.query, nullptr},
                          {2, "documents", nullptr, &m.documents},
                          {3, "model", &m.model, nullptr}},
                         outline ? &*outline : nullptr);
  if (!s) return error(std::move(s).error());
  return m;
}

// Each condition here must match one in encode_to(), since the buffer is allocated from this
// result. A true flag is a key byte and a value byte; an embed_dim of 1024 takes 1 + 2 bytes.
std::size_t encoded_size(const GetCapabilitiesResponse& m) {
  std::size_t n = 0;
  if (m.embed_enabled) n += 2;
  if (m.rerank_enabled) n += 2;
  if (m.embed_dim != 0) n += 1 + varint_size(m.embed_dim);
  for (const auto& s : m.models) n += len_field_size(s.size());
  n += optional_string_size(m.device) + optional_string_size(m.version);
  return n;
}

// out must have room for encoded_size(m) bytes; nothing here checks it. The literal keys are
// fields 1, 2 and 3 with wire type varint.
void encode_to(const GetCapabilitiesResponse& m, char* out) {
  if (m.embed_enabled) {
    *out++ = 0x08;
    *out++ = 0x01;
  }
  if (m.rerank_enabled) {
    *out++ = 0x10;
    *out++ = 0x01;
  }
  if (m.embed_dim != 0) {
    *out++ = 0x18;
    out = put_varint(out, m.embed_dim);
  }
  for (const auto& s : m.models) out = put_string(out, 4, s);
  if (!m.device.empty()) out = put_string(out, 5, m.device);
  if (!m.version.empty()) out = put_string(out, 6, m.version);
}

std::size_t encoded_size(const EmbedResponse& m) {
  std::size_t n = 0;
  // Two lengths are nested: the inner one covers the packed floats, the outer one the whole vector
  // message.
  for (const auto& v : m.embeddings) n += len_field_size(vector_payload(v));
  return n + optional_string_size(m.model);
}

void encode_to(const EmbedResponse& m, char* out) {
  for (const auto& v : m.embeddings) {
    // Every vector is written, even an empty one (tag 10, length 0), so the element count
    // always matches the number of vectors.
    out = put_len_header(out, 1, vector_payload(v));
    if (!v.values.empty()) {
      out = put_len_header(out, 1, v.values.size() * 4);
      out = put_floats(out, v.values);
    }
  }
  if (!m.model.empty()) out = put_string(out, 2, m.model);
}

// For n = 2, dim = 3 and a 5-byte model: the payload is 14, each entry 16, the model field 7,
// together 39.
std::size_t embed_response_size(std::size_t n, std::size_t dim, std::size_t model_bytes) {
  const std::size_t payload = dim == 0 ? 0 : len_field_size(dim * 4);
  return n * len_field_size(payload) + (model_bytes == 0 ? 0 : len_field_size(model_bytes));
}

// All vectors have the same dim, so entries are equally long and vector i starts at i * stride_.
// With dim 3, stride_ is 16 and head_ is 4. The body writes the headers and the model and leaves
// the float areas unset for put(). head_ is computed from stride_, so stride_ must stay declared
// before it.
EmbedResponseWriter::EmbedResponseWriter(std::size_t n, std::size_t dim, std::string_view model)
    : n_(n),
      dim_(dim),
      stride_(len_field_size(dim == 0 ? 0 : len_field_size(dim * 4))),
      head_(stride_ - dim * 4),
      bytes_(embed_response_size(n, dim, model.size())) {
  const std::size_t payload = dim == 0 ? 0 : len_field_size(dim * 4);
  char* out = bytes_.data();
  for (std::size_t i = 0; i < n; ++i) {
    out = put_len_header(out, 1, payload);
    if (dim != 0) out = put_len_header(out, 1, dim * 4);
    out += dim * 4;
  }
  if (!model.empty()) {
    out = put_len_header(out, 2, model.size());
    std::memcpy(out, model.data(), model.size());
  }
}

// Writes only the float area of entry i, in any order of i. i must be below count(), and take()
// must not have been called yet. With dim 3, vector 1 lands at byte 1 * 16 + 4 = 20.
void EmbedResponseWriter::put(std::size_t i, const float* values) {
  put_floats(bytes_.data() + i * stride_ + head_, values, dim_);
}

// All scores share one packed field with one header, unlike embeddings, and the field is left out
// when there are none.
std::size_t rerank_response_size(std::size_t n, std::size_t model_bytes) {
  return (n == 0 ? 0 : len_field_size(n * 4)) + (model_bytes == 0 ? 0 : len_field_size(model_bytes));
}

std::size_t encoded_size(const RerankResponse& m) {
  std::size_t n = m.scores.empty() ? 0 : len_field_size(m.scores.size() * 4);
  return n + optional_string_size(m.model);
}

void encode_to(const RerankResponse& m, char* out) {
  if (!m.scores.empty()) {
    out = put_len_header(out, 1, m.scores.size() * 4);
    out = put_floats(out, m.scores);
  }
  if (!m.model.empty()) out = put_string(out, 2, m.model);
}

}  // namespace marvolin::proto
