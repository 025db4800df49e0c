/*
 * Computes self-attention in separate stages over flat buffers that the caller owns, split between
 * the pool's threads. load() takes the weights from a scope, and pack() must have run for both
 * parts before a pass, since the products read only the packed forms. A pass goes through
 * project(), attend() and then one of the two output functions, which end in the same step and
 * write their result over x. The stages are const and share only the weights.
 */
#include "platform/tensor/layers/self_attention.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace marvolin::tensor {
namespace {

// Grows to the largest size asked on this thread and is kept: attention runs per head and
// layer, and a fresh buffer each time costs an allocation and page faults.
float* thread_scratch(std::size_t floats) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local std::size_t size = 0;
  // Growing discards the old contents and leaves earlier pointers on this thread dangling, so
  // scratch carries nothing from one task to the next.
  if (floats > size) {
    buffer = std::make_unique_for_overwrite<float[]>(floats);
    size = floats;
  }
  return buffer.get();
}

}  // namespace

// Offsets are sequence boundaries, one more than there are sequences: {0, 3, 3, 5} with 2 heads
// gives {0,3,0}, {0,3,1}, {3,2,0}, {3,2,1}, and nothing for the empty middle sequence.
std::vector<SelfAttention::Head> SelfAttention::heads_of(std::span<const std::size_t> offsets, std::size_t heads) {
  std::vector<Head> out;
  for (std::size_t s = 0; s + 1 < offsets.size(); ++s) {
    const std::size_t len = offsets[s + 1] - offsets[s];
    if (len == 0) continue;
    for (std::size_t hh = 0; hh < heads; ++hh) out.push_back({offsets[s], len, hh});
  }
  return out;
}

Result<SelfAttention> SelfAttention::load(const WeightScope& w, const EncoderConfig& c) {
  const std::size_t h = c.hidden_size;
  SelfAttention a(h, c.num_heads);
  const WeightScope self = w / "attention" / "self", output = w / "attention" / "output";
  a.qkv_b_.resize(3 * h);
  const char* parts[] = {"query", "key", "value"};
  for (std::size_t p = 0; p < 3; ++p) {
    auto weight = (self / parts[p]).get("weight", {h, h});
    if (!weight) return marvolin::error(weight.error());
    a.pending_qkv_[p].emplace(std::move(*weight));
    auto bias = (self / parts[p]).get("bias", {h});
    if (!bias) return marvolin::error(bias.error());
    // Stacked in the order query, key, value like the weight rows in pack(); attend() finds the
    // three by this order.
    std::copy(bias->data().begin(), bias->data().end(), a.qkv_b_.begin() + static_cast<std::ptrdiff_t>(p * h));
  }
  auto out = (output / "dense").get("weight", {h, h});
  if (!out) return marvolin::error(out.error());
  a.pending_out_.emplace(std::move(*out));
  auto out_b = (output / "dense").get("bias", {h});
  if (!out_b) return marvolin::error(out_b.error());
  a.out_b_.emplace(std::move(*out_b));
  auto norm = LayerNorm::load(output, "LayerNorm", h, c.layer_norm_eps);
  if (!norm) return marvolin::error(norm.error());
  a.out_norm_.emplace(std::move(*norm));
  return a;
}

// Each part consumes its pending weights, so it is to be packed once. The two parts touch
// different members, which lets them run at the same time.
void SelfAttention::pack(std::size_t part, const Packing& packing) {
  const std::size_t h = width_;
  if (part == 0) {
    std::vector<float> stacked(3 * h * h);
    for (std::size_t p = 0; p < 3; ++p) {
      std::copy(pending_qkv_[p]->data().begin(), pending_qkv_[p]->data().end(),
                stacked.begin() + static_cast<std::ptrdiff_t>(p * h * h));
      pending_qkv_[p]->release_pages();  // only the stacked copy is used from now on
      pending_qkv_[p].reset();
    }
    qkv_w_.emplace(packing(Weight({3 * h, h}, std::move(stacked))));
  } else {
    out_w_.emplace(packing(std::move(*pending_out_)));
    pending_out_.reset();
  }
}

void SelfAttention::project(const ForwardContext& cx, std::size_t rows, const RowTiles& tiles, const float* x,
                            float* qkv) const {
  const std::size_t h = width_;
  if (cx.plan.by_columns(rows)) {
    cx.by_pieces(*qkv_w_, tiles, x, qkv, qkv_b_.data(), Activation::Identity);
    return;
  }
  cx.rt.pool.parallel_for(tiles.size(), [&](std::size_t ti) {
    auto [r0, n] = tiles[ti];
    cx.check(qkv_w_->tile(n, x + r0 * h, h, qkv + r0 * 3 * h, 3 * h, qkv_b_.data()));
  });
}

void SelfAttention::attend(const ForwardContext& cx, std::span<const Head> heads, const float* qkv, float* ctx) const {
  const std::size_t h = width_, d = h / heads_;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const Kernels& k = cx.kernels();
  cx.rt.pool.parallel_for(heads.size(), [&](std::size_t i) {
    const Head& task = heads[i];
    // Asked for inside the task, since the buffer belongs to the thread that runs it.
    float* scratch = thread_scratch(attention_scratch_floats(task.len, d));
    // With h = 8 and 2 heads (d = 4), head 1 of a sequence starting at token 3 has its query at 3
    // * 24 + 4 = 76, its key at 84 and its value at 92, and writes from 3 * 8 + 4 = 28. Heads
    // write separate columns of ctx, so the tasks need no lock.
    const float* q = qkv + task.begin * 3 * h + task.head * d;
    k.attention(q, q + h, q + 2 * h, 3 * h, ctx + task.begin * h + task.head * d, h, task.len, d, scale, scratch);
  });
}

void SelfAttention::output_tile(const ForwardContext& cx, std::size_t rows, const float* ctx, float* x,
                                float* tmp) const {
  cx.check(out_w_->tile(rows, ctx, width_, tmp, width_));
  // The product above leaves out the bias: it goes in here together with x, which must still hold
  // the values from before attention.
  out_norm_->add_rows(cx.kernels(), x, tmp, out_b_->data().data(), rows);
}

void SelfAttention::output_by_columns(const ForwardContext& cx, const RowTiles& tiles, std::size_t rows,
                                      const float* ctx, float* x, float* tmp) const {
  cx.by_pieces(*out_w_, tiles, ctx, tmp, nullptr, Activation::Identity);
  out_norm_->add_rows(cx.kernels(), x, tmp, out_b_->data().data(), rows);
}

}  // namespace marvolin::tensor
