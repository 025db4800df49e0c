#pragma once
// The server-side interface of marvolin.v1.InferenceService: one asynchronous operation per
// method. The dispatcher decodes the request and hands it over with a handle through which the
// operation completes, on any thread, exactly once.
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <map>
#include <string_view>

#include "marvolin-proto/src/wire/encoded_message.h"
#include "marvolin-proto/src/wire/messages.h"

namespace marvolin::proto {

// One call in progress. It stays valid until finish() or fail() is called; that call must be
// the operation's last touch of the handle (the call may be torn down at once afterwards).
template <class Response>
class UnaryCall {
 public:
  using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;

  virtual const Metadata& client_metadata() const = 0;
  // True once the client has abandoned the call (reset, deadline, disconnect).
  virtual bool cancelled() const = 0;
  // Encodes and sends the response. Throws std::bad_alloc (before anything is sent, the call
  // still open) when the encoded bytes cannot be had.
  virtual void finish(Response response) = 0;
  // Sends a response already in wire form, without another copy.
  virtual void finish_encoded(EncodedMessage bytes) = 0;
  virtual void fail(grpc::Status status) = 0;

 protected:
  ~UnaryCall() = default;
};

class InferenceService {
 public:
  virtual ~InferenceService() = default;
  // Must not block the calling thread: it is one of the server's network threads. An operation
  // that throws must not have completed the call; the dispatcher then ends it with INTERNAL.
  virtual void get_capabilities(GetCapabilitiesRequest request, UnaryCall<GetCapabilitiesResponse>& call) = 0;
  virtual void embed(EmbedRequest request, UnaryCall<EmbedResponse>& call) = 0;
  virtual void rerank(RerankRequest request, UnaryCall<RerankResponse>& call) = 0;

  // A look at an Embed (Rerank) request before it is decoded, given its number of texts
  // (documents) and its model field: a non-OK status ends the call at once, sparing the cost of
  // decoding what would be refused anyway. It must refuse only what the operation would refuse
  // with the same status. Called only for requests that decode without error.
  virtual grpc::Status precheck_embed(std::size_t texts, std::string_view model) const {
    (void)texts, (void)model;
    return grpc::Status::OK;
  }
  virtual grpc::Status precheck_rerank(std::size_t documents, std::string_view model) const {
    (void)documents, (void)model;
    return grpc::Status::OK;
  }
};

}  // namespace marvolin::proto
