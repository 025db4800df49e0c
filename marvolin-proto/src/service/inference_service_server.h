#pragma once
// InferenceServiceServer: routes each call of marvolin.v1.InferenceService to an
// InferenceService, reading and writing the messages with the wire codec.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "marvolin-proto/src/service/inference_service.h"

namespace marvolin::proto {

inline constexpr std::size_t kDefaultMaxDecodingMessageSize = 4 * 1024 * 1024;

// Register it as the server's one generic callback service; every path reaches it and any path
// other than the service's three methods is answered UNIMPLEMENTED without reading the body.
class InferenceServiceServer final : public grpc::CallbackGenericService {
 public:
  explicit InferenceServiceServer(std::shared_ptr<InferenceService> service);

  // Request messages above this size fail with OUT_OF_RANGE; unset means 4 MiB.
  void set_max_decoding_message_size(std::size_t limit) { max_decoding_ = limit; }
  // Responses above this size fail with OUT_OF_RANGE; unset means no limit.
  void set_max_encoding_message_size(std::size_t limit) { max_encoding_ = limit; }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  std::shared_ptr<InferenceService> service_;
  std::optional<std::size_t> max_decoding_;
  std::optional<std::size_t> max_encoding_;
};

}  // namespace marvolin::proto
