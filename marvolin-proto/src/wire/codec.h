#pragma once
// Request decoding and response encoding for package marvolin.v1. Decode errors carry the
// client-visible text "failed to decode Protobuf message: " + place + reason.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/common/result.h"
#include "marvolin-proto/src/wire/messages.h"

namespace marvolin::proto {

Result<GetCapabilitiesRequest> decode_get_capabilities_request(std::string_view bytes);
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

template <class M>
std::string encode(const M& m) {
  std::string out(encoded_size(m), '\0');
  encode_to(m, out.data());
  return out;
}

}  // namespace marvolin::proto
