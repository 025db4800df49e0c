// Any byte string as a safetensors file: either an error text, or every tensor readable
// within the file's bounds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/tensor/safetensors.h"
#include "platform/tensor/weights.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data),
                               reinterpret_cast<const std::byte*>(data) + size);
  auto header = marvolin::tensor::parse_safetensors(bytes);
  if (header) {
    for (const auto& [name, e] : header->tensors)
      if (e.begin > e.end || e.end > size) __builtin_trap();
  }
  auto file = marvolin::tensor::WeightFile::from_bytes(std::move(bytes));
  if (!file) return 0;
  for (const auto& name : (*file)->names()) {
    auto shape = (*file)->shape_of(name);
    if (!shape) __builtin_trap();
    auto w = (*file)->get(name, *shape);
    if (w) {
      volatile float sink = 0;
      for (float v : w->data()) sink = sink + v;
    }
  }
  return 0;
}
