/*
 * Turns token ids, type ids and positions into normalised rows of the hidden width. Loading reads
 * three tables and the LayerNorm parameters, stopping at the first error. A batch has to pass the
 * check before the forward pass, which indexes the tables with no test of its own.
 */
#include "platform/tensor/layers/embeddings.h"

#include <string>

namespace marvolin::tensor {

Result<Embeddings> Embeddings::load(const WeightScope& w, const EncoderConfig& c) {
  const std::size_t h = c.hidden_size;
  auto word = w.get("word_embeddings.weight", {c.vocab_size, h});
  if (!word) return marvolin::error(word.error());
  auto position = w.get("position_embeddings.weight", {c.max_position_embeddings, h});
  if (!position) return marvolin::error(position.error());
  auto type = w.get("token_type_embeddings.weight", {c.type_vocab_size, h});
  if (!type) return marvolin::error(type.error());
  auto norm = LayerNorm::load(w, "LayerNorm", h, c.layer_norm_eps);
  if (!norm) return marvolin::error(norm.error());
  return Embeddings(std::move(*word), std::move(*position), std::move(*type), std::move(*norm));
}

Status Embeddings::check(const RaggedBatch& batch) const {
  const std::size_t h = norm_.width();
  // Rows of each table, from its float count: 6000 floats at width 3 are 2000 rows, so ids 0 to
  // 1999 pass.
  const std::size_t vocab = word_.data().size() / h, types = type_.data().size() / h,
                    positions = position_.data().size() / h;
  // Walks by the count of ids, so type_ids and positions must be at least as long.
  for (std::size_t t = 0; t < batch.ids.size(); ++t) {
    if (batch.ids[t] >= vocab)
      return marvolin::error("token id " + std::to_string(batch.ids[t]) + " out of range (vocab " +
                             std::to_string(vocab) + ")");
    if (batch.type_ids[t] >= types)
      return marvolin::error("token type id " + std::to_string(batch.type_ids[t]) + " out of range (type vocab " +
                             std::to_string(types) + ")");
    if (batch.positions[t] >= positions)
      return marvolin::error("position " + std::to_string(batch.positions[t]) + " out of range (max positions " +
                             std::to_string(positions) + ")");
  }
  return {};
}

void Embeddings::forward(const ForwardContext& cx, const RowTiles& tiles, const RaggedBatch& batch, float* x) const {
  const std::size_t h = norm_.width();
  const float* word = word_.data().data();
  const float* pos = position_.data().data();
  const float* type = type_.data().data();
  // Each task writes only the rows of its own tile, so the threads need no lock while tiles do not
  // overlap.
  cx.rt.pool.parallel_for(tiles.size(), [&](std::size_t ti) {
    auto [r0, rows] = tiles[ti];
    // Position goes in as the bias and type as the residual, so one kernel call sums the three
    // rows and normalises them without a buffer between.
    for (std::size_t t = r0; t < r0 + rows; ++t)
      norm_.apply(cx.kernels(), x + t * h, word + batch.ids[t] * h, pos + batch.positions[t] * h,
                  type + batch.type_ids[t] * h);
  });
}

}  // namespace marvolin::tensor
