// Any bytes as config.json: the architecture check and the typed parse must return a value or
// an error text, never crash; an accepted config keeps the values it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "marvolin-memory/src/infer/local_model/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto arch = marvolin::memory::validate_architecture(text, "fuzz/model");
  if (!arch && !std::string_view(arch.error()).starts_with("local embedder 'fuzz/model': ")) std::abort();
  auto config = marvolin::memory::BertConfig::parse(text);
  if (config) {
    auto again = marvolin::memory::BertConfig::parse(text);
    if (!again || again->hidden_size != config->hidden_size || again->model_type != config->model_type) std::abort();
  } else if (config.error().empty()) {
    std::abort();
  }
  return 0;
}
