/*
 * Reads the two parameter vectors of a LayerNorm under either naming scheme.
 */
#include "platform/tensor/layers/layer_norm.h"

#include <string>

namespace marvolin::tensor {

Result<LayerNorm> LayerNorm::load(const WeightScope& w, std::string_view name, std::size_t width, float eps) {
  const std::string base(name);
  // The older names are used only if .weight is absent and .gamma present; with neither, .weight
  // is requested.
  const bool old = !w.contains(base + ".weight") && w.contains(base + ".gamma");
  auto g = w.get(base + (old ? ".gamma" : ".weight"), {width});
  if (!g) return marvolin::error(g.error());
  auto b = w.get(base + (old ? ".beta" : ".bias"), {width});
  if (!b) return marvolin::error(b.error());
  return LayerNorm{std::move(*g), std::move(*b), eps};
}

}  // namespace marvolin::tensor
