#pragma once
// Request decoding and response encoding for package marvolin.v1. Decode errors carry the
// client-visible text "failed to decode Protobuf message: " + place + reason.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/common/result.h"
#include "marvolin-proto/src/wire/encoded_message.h"
#include "marvolin-proto/src/wire/messages.h"

namespace marvolin::proto {

Result<GetCapabilitiesRequest> decode_get_capabilities_request(std::string_view bytes);

// What a request holds, read without decoding it (nothing is allocated): the number of texts
// (documents) and the model field's last value (a view into bytes). Nothing when decoding would
// fail.
struct RequestOutline {
  std::size_t items = 0;
  std::string_view model;
};
std::optional<RequestOutline> outline_embed_request(std::string_view bytes);
std::optional<RequestOutline> outline_rerank_request(std::string_view bytes);
Result<EmbedRequest> decode_embed_request(std::string_view bytes);
Result<RerankRequest> decode_rerank_request(std::string_view bytes);

// Exact proto3 bytes: ascending field numbers, defaults omitted, floats packed little-endian.
// encoded_size() gives the length encode_to() writes into out.
std::size_t encoded_size(const GetCapabilitiesResponse& m);
std::size_t encoded_size(const EmbedResponse& m);
std::size_t encoded_size(const RerankResponse& m);
void encode_to(const GetCapabilitiesResponse& m, char* out);
void encode_to(const EmbedResponse& m, char* out);
void encode_to(const RerankResponse& m, char* out);

// The encoded size of an EmbedResponse of n vectors of dim floats each, and of a RerankResponse
// of n scores, with a model id of model_bytes bytes: known before any vector is computed.
std::size_t embed_response_size(std::size_t n, std::size_t dim, std::size_t model_bytes);
std::size_t rerank_response_size(std::size_t n, std::size_t model_bytes);

template <class M>
std::string encode(const M& m) {
  std::string out(encoded_size(m), '\0');
  encode_to(m, out.data());
  return out;
}

// An EmbedResponse of n vectors of dim floats each, laid out in its wire bytes before any vector
// is known: put() writes vector i straight into place, so the vectors are written once. The
// bytes are the response only once every vector has been put.
class EmbedResponseWriter {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  EmbedResponseWriter(std::size_t n, std::size_t dim, std::string_view model);
  std::size_t count() const { return n_; }
  std::size_t dim() const { return dim_; }
  // `values` holds dim() floats.
  void put(std::size_t i, const float* values);
  EncodedMessage take() && { return std::move(bytes_); }

 private:
  std::size_t n_, dim_, stride_, head_;
  EncodedMessage bytes_;
};

// The same bytes in a buffer of their own (throws std::bad_alloc when it cannot be had).
template <class M>
EncodedMessage encode_message(const M& m) {
  EncodedMessage out(encoded_size(m));
  encode_to(m, out.data());
  return out;
}

}  // namespace marvolin::proto
