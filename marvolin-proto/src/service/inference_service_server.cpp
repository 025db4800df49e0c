#include "marvolin-proto/src/service/inference_service_server.h"

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "marvolin-proto/src/wire/codec.h"

namespace marvolin::proto {
namespace {

constexpr std::string_view kGetCapabilitiesPath = "/marvolin.v1.InferenceService/GetCapabilities";
constexpr std::string_view kEmbedPath = "/marvolin.v1.InferenceService/Embed";
constexpr std::string_view kRerankPath = "/marvolin.v1.InferenceService/Rerank";

// Answers a path the service does not have: trailers only, the body is never read.
class UnknownMethod final : public grpc::ServerGenericBidiReactor {
 public:
  UnknownMethod() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

struct Limits {
  std::size_t max_decoding;
  std::optional<std::size_t> max_encoding;
};

// Reads the one request message, checks its size and hands the bytes to dispatch().
class CallBase : public grpc::ServerGenericBidiReactor {
 public:
  CallBase(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<InferenceService> service, Limits limits)
      : ctx_(ctx), service_(std::move(service)), limits_(limits) {}

  void OnReadDone(bool ok) override {
    hand_over();
    // Whatever is thrown here (std::bad_alloc joining or decoding a large request) ends this
    // call, never the process.
    try {
      read_done(ok);
    } catch (const std::exception& e) {
      finish_call(grpc::Status(grpc::StatusCode::INTERNAL, std::string("request failed: ") + e.what()));
    } catch (...) {
      finish_call(grpc::Status(grpc::StatusCode::INTERNAL, "request failed"));
    }
  }

  void OnCancel() override { cancelled_.store(true, std::memory_order_release); }
  void OnDone() override {
    hand_over();
    delete this;
  }

 protected:
  // A call moves between threads: the one that built it, the one that reads the request, ours
  // that finish it, the one that deletes it. gRPC's own locks order those steps, but the library
  // is not built with the thread sanitizer, which cannot see them; each step passes this point.
  void hand_over() { hand_over_.fetch_add(1, std::memory_order_acq_rel); }
  void finish_call(grpc::Status status) {
    hand_over();
    Finish(std::move(status));
  }

  virtual void dispatch(std::string_view bytes) = 0;

  // Called by the most derived constructor: from here on the object is complete.
  void start() {
    hand_over();
    StartRead(&request_);
  }

  void write_response(EncodedMessage message) {
    const std::size_t size = message.size();
    if (limits_.max_encoding && size > *limits_.max_encoding) {
      finish_call(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          "Error, encoded message length too large: found " + std::to_string(size) +
                              " bytes, the limit is: " + std::to_string(*limits_.max_encoding) + " bytes"));
      return;
    }
    // The transport frees the bytes (and what is attached to them) once it no longer needs them.
    const EncodedMessage::Released bytes = message.release();
    grpc::Slice slice(grpc_slice_new_with_user_data(bytes.data, bytes.size, &EncodedMessage::free_released,
                                                    bytes.handle),
                      grpc::Slice::STEAL_REF);
    response_ = grpc::ByteBuffer(&slice, 1);
    grpc::WriteOptions options;
    options.set_no_compression();
    hand_over();
    StartWriteAndFinish(&response_, options, grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<InferenceService> service_;
  Limits limits_;
  std::atomic<bool> cancelled_{false};
  std::atomic<unsigned> hand_over_{0};
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;

 private:
  void read_done(bool ok) {
    if (!ok) {
      finish_call(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    const std::size_t size = request_.Length();
    if (size > limits_.max_decoding) {
      finish_call(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                          "Error, decoded message length too large: found " + std::to_string(size) +
                              " bytes, the limit is: " + std::to_string(limits_.max_decoding) + " bytes"));
      return;
    }
    std::string joined;
    std::string_view bytes;
    grpc::Slice single;
    if (request_.TrySingleSlice(&single).ok()) {
      bytes = std::string_view(reinterpret_cast<const char*>(single.begin()), single.size());
    } else {
      std::vector<grpc::Slice> slices;
      (void)request_.Dump(&slices);
      joined.reserve(size);
      for (const auto& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
      bytes = joined;
    }
    // Nothing may touch this object after dispatch(): the call can be complete and gone.
    dispatch(bytes);
  }
};

using Outline = std::optional<RequestOutline> (*)(std::string_view);
using Precheck = grpc::Status (InferenceService::*)(std::size_t, std::string_view) const;

template <class Request, class Response, Result<Request> (*Decode)(std::string_view),
          void (InferenceService::*Operation)(Request, UnaryCall<Response>&), Outline Look = nullptr,
          Precheck Check = nullptr>
class MethodCall final : public CallBase, public UnaryCall<Response> {
 public:
  MethodCall(grpc::GenericCallbackServerContext* ctx, std::shared_ptr<InferenceService> service, Limits limits)
      : CallBase(ctx, std::move(service), limits) {
    start();
  }

  const typename UnaryCall<Response>::Metadata& client_metadata() const override { return ctx_->client_metadata(); }
  bool cancelled() const override { return cancelled_.load(std::memory_order_acquire); }

  void finish(Response response) override { write_response(encode_message(response)); }
  void finish_encoded(EncodedMessage bytes) override { write_response(std::move(bytes)); }

  void fail(grpc::Status status) override { finish_call(std::move(status)); }

 private:
  void dispatch(std::string_view bytes) override {
    if constexpr (!std::is_same_v<Request, GetCapabilitiesRequest>) {  // the calls with a precheck
      if (auto outline = Look(bytes)) {
        grpc::Status refusal = (service_.get()->*Check)(outline->items, outline->model);
        if (!refusal.ok()) {
          finish_call(std::move(refusal));
          return;
        }
      }
    }
    auto request = Decode(bytes);
    request_.Clear();  // the decoded copy is all that is needed from here on
    if (!request) {
      finish_call(grpc::Status(grpc::StatusCode::INTERNAL, request.error()));
      return;
    }
    std::shared_ptr<InferenceService> service = service_;  // this call's own reference
    (service.get()->*Operation)(std::move(*request), *this);  // a throw leaves the call open: see OnReadDone
  }
};

using GetCapabilitiesCall = MethodCall<GetCapabilitiesRequest, GetCapabilitiesResponse, decode_get_capabilities_request,
                                       &InferenceService::get_capabilities>;
using EmbedCall = MethodCall<EmbedRequest, EmbedResponse, decode_embed_request, &InferenceService::embed,
                             outline_embed_request, &InferenceService::precheck_embed>;
using RerankCall = MethodCall<RerankRequest, RerankResponse, decode_rerank_request, &InferenceService::rerank,
                              outline_rerank_request, &InferenceService::precheck_rerank>;

}  // namespace

InferenceServiceServer::InferenceServiceServer(std::shared_ptr<InferenceService> service)
    : service_(std::move(service)) {}

grpc::ServerGenericBidiReactor* InferenceServiceServer::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  const std::string& path = ctx->method();
  Limits limits{max_decoding_.value_or(kDefaultMaxDecodingMessageSize), max_encoding_};
  if (path == kEmbedPath) return new EmbedCall(ctx, service_, limits);
  if (path == kRerankPath) return new RerankCall(ctx, service_, limits);
  if (path == kGetCapabilitiesPath) return new GetCapabilitiesCall(ctx, service_, limits);
  return new UnknownMethod();
}

}  // namespace marvolin::proto
