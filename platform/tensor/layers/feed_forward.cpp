/*
 * Runs two products with an activation between them, then adds the result to the input and
 * normalises in place. Loaded weights wait in pending members until both parts are packed, which
 * must happen before either forward form. Those two forms compute the same steps and differ in how
 * threads divide the products.
 */
#include "platform/tensor/layers/feed_forward.h"

namespace marvolin::tensor {

Result<FeedForward> FeedForward::load(const WeightScope& w, const EncoderConfig& c) {
  const std::size_t h = c.hidden_size, f = c.intermediate_size;
  FeedForward ff(h, f, c.activation);
  const WeightScope in = w / "intermediate" / "dense", out = w / "output";
  auto in_w = in.get("weight", {f, h});
  if (!in_w) return marvolin::error(in_w.error());
  ff.pending_in_.emplace(std::move(*in_w));
  auto in_b = in.get("bias", {f});
  if (!in_b) return marvolin::error(in_b.error());
  ff.in_b_.emplace(std::move(*in_b));
  auto out_w = (out / "dense").get("weight", {h, f});
  if (!out_w) return marvolin::error(out_w.error());
  ff.pending_out_.emplace(std::move(*out_w));
  auto out_b = (out / "dense").get("bias", {h});
  if (!out_b) return marvolin::error(out_b.error());
  ff.out_b_.emplace(std::move(*out_b));
  auto norm = LayerNorm::load(out, "LayerNorm", h, c.layer_norm_eps);
  if (!norm) return marvolin::error(norm.error());
  ff.norm_.emplace(std::move(*norm));
  return ff;
}

void FeedForward::pack(std::size_t part, const Packing& packing) {
  // Part 0 is the inner weight, any other the outer. Each part touches its own members only and
  // can be packed once, as its pending weight is moved away.
  std::optional<Weight>& pending = part == 0 ? pending_in_ : pending_out_;
  (part == 0 ? in_w_ : out_w_).emplace(packing(std::move(*pending)));
  pending.reset();
}

void FeedForward::tile(const ForwardContext& cx, std::size_t rows, float* x, float* inter, float* tmp) const {
  cx.check(in_w_->tile(rows, x, width_, inter, inner_, in_b_->data().data(), act_));
  // No bias here: out_b_ is added by add_rows together with the residual, in one pass over each
  // row.
  cx.check(out_w_->tile(rows, inter, inner_, tmp, width_));
  norm_->add_rows(cx.kernels(), x, tmp, out_b_->data().data(), rows);
}

void FeedForward::by_columns(const ForwardContext& cx, const RowTiles& tiles, std::size_t rows, float* x, float* inter,
                             float* tmp) const {
  cx.by_pieces(*in_w_, tiles, x, inter, in_b_->data().data(), act_);
  // Reads what the first product left in inter, so the order matters. A failed product only sets
  // the flag in cx and the steps go on.
  cx.by_pieces(*out_w_, tiles, inter, tmp, nullptr, Activation::Identity);
  norm_->add_rows(cx.kernels(), x, tmp, out_b_->data().data(), rows);
}

}  // namespace marvolin::tensor
