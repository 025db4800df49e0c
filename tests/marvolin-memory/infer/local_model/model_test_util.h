/*
 * Wraps model loading and embedding so that a failure is recorded in the running gtest test
 * instead of being handed back as an error to unpack. embed_ok builds on embed_texts, which
 * expects the embedding to be finished at the first poll. The remaining helpers look up a usage
 * row and measure vectors.
 */
#pragma once
// Driving the models in tests: embed to completion, read the usage registry, compare vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "marvolin-memory/src/infer/backend/backend.h"
#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "marvolin-memory/src/infer/usage/usage.h"

namespace marvolin::testing {

// Model::load, with a failure recorded (and null returned) when it fails.
template <class Model>
std::shared_ptr<Model> load_ok(const std::filesystem::path& dir, const std::string& id) {
  auto m = Model::load(dir, id);
  if (!m) {
    ADD_FAILURE() << m.error();
    return nullptr;
  }
  return *m;
}

inline memory::EmbedOutcome embed_texts(const memory::LocalEmbedder& e, const std::vector<std::string>& texts) {
  std::vector<memory::EmbedInput> inputs;
  for (const auto& t : texts) inputs.emplace_back(t);
  auto pending = e.embed(inputs);
  auto outcome = pending->poll();
  if (!outcome) ADD_FAILURE() << "embed did not complete on the first poll";
  return std::move(*outcome);
}

// On an error the result is empty, so callers check its size before indexing.
inline std::vector<std::vector<float>> embed_ok(const memory::LocalEmbedder& e, const std::vector<std::string>& texts) {
  auto r = embed_texts(e, texts);
  std::vector<std::vector<float>> out;
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return out;
  }
  for (auto& v : *r) out.push_back(std::move(v.values));
  return out;
}

// Gives a value-initialized row when nothing was recorded for this model as a local embedder.
inline memory::usage::LlmUsageRow usage_of(const std::string& model_id) {
  for (const auto& [key, row] : memory::usage::GLOBAL().rows())
    if (key.provider == "local" && key.model == model_id && key.role == "embedder" &&
        key.kind == memory::usage::LlmCallKind::Embed)
      return row;
  return {};
}

inline float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Vectors of different length count as infinitely far apart, so an upper-bound check fails; two
  // empty ones give 0.
  if (a.size() != b.size()) return INFINITY;
  float m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

inline double l2(const std::vector<float>& v) {
  double s = 0;
  // Squares and sums in double to keep float rounding out of the norm; {3, 4} gives 5.
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

}  // namespace marvolin::testing
