// Any bytes decode to a request or to an error carrying the decoder's prefix, and decoded
// strings never add up to more than the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "marvolin-proto/src/wire/codec.h"

namespace {

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

void check_error(const std::string& e) {
  if (!std::string_view(e).starts_with(kPrefix)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using namespace marvolin::proto;
  if (auto e = decode_embed_request(bytes)) {
    std::size_t total = e->model.size();
    for (const auto& t : e->texts) total += t.size();
    if (total > size) std::abort();
    // Re-encoding what was decoded as a response exercises the encoder on the same values.
    EmbedResponse r;
    r.model = e->model;
    r.embeddings.resize(e->texts.size());
    if (encode(r).size() != encoded_size(r)) std::abort();
  } else {
    check_error(e.error());
  }
  if (auto r = decode_rerank_request(bytes); !r) check_error(r.error());
  if (auto c = decode_get_capabilities_request(bytes); !c) check_error(c.error());
  return 0;
}
