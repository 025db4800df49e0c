#pragma once
// The activations a layer applies to its output, from config.json's "hidden_act" down to the
// matrix kernel's fused post-op: one type and one table of names. Adding one takes an entry in
// each of the two lists below and its formula in the kernels (scalar::apply_op in kernels.cpp,
// apply_op in kernels_simd.inc).
#include <optional>
#include <string_view>

namespace marvolin::tensor {

enum class Activation { Identity, Gelu, GeluTanh, Relu, Silu };

struct NamedActivation {
  std::string_view name;
  Activation activation;
};

// The names config.json may use, in the order error messages list them.
inline constexpr NamedActivation kActivationNames[] = {
    {"gelu", Activation::Gelu}, {"gelu_new", Activation::GeluTanh}, {"gelu_pytorch_tanh", Activation::GeluTanh},
    {"relu", Activation::Relu}, {"silu", Activation::Silu},         {"swish", Activation::Silu},
};

constexpr std::optional<Activation> activation_named(std::string_view name) {
  for (const auto& [n, a] : kActivationNames)
    if (n == name) return a;
  return std::nullopt;
}

}  // namespace marvolin::tensor
