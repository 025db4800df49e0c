#pragma once
// The server's Prometheus metrics: what calls cost, where their time goes, what is loaded, and
// the usage registry's totals. Recording is lock-free (one atomic per counter or bucket), so a
// scrape never holds up a call; render() reads everything at the moment it runs.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/server_interceptor.h>

#include "platform/common/stage_clock.h"

namespace marvolin::infer::metrics {

// The three calls of the service; other paths are not counted.
enum class Method : std::uint8_t { GetCapabilities = 0, Embed = 1, Rerank = 2 };
// The kind of model work a call did.
enum class Kind : std::uint8_t { Embed = 0, Rerank = 1 };

struct ModelInfo {
  Kind kind;
  std::string repo;
  std::size_t dim = 0;  // output width; 0 where the model has none worth showing
};

// Facts fixed at start-up, shown as info gauges.
void set_build(std::string version, std::string instruction_set);
void set_model(ModelInfo model);

// A gauge read at each scrape; a callback returning nothing leaves the sample out. For values
// owned by other modules (for example a memory budget). Register before serving.
void add_gauge(std::string name, std::string help, std::function<std::optional<double>()> read);

// One call of `method` ended with gRPC status `code` after `elapsed`.
void call_started(Method method);
void call_finished(Method method, int code, stages::Clock::duration elapsed);
// The model work of one call: texts (or documents) it carried and its stage totals.
void work_done(Kind kind, std::size_t texts, const stages::Totals& totals);

// The whole exposition text.
std::string render();

// Counts and times every call of the service's three methods; other paths pass untouched.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> make_call_interceptor_factory();

}  // namespace marvolin::infer::metrics
