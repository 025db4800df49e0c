// The BERT forward pass, hand-written: no small C++ inference engine is packaged in Debian, and
// running only the real tokens of a ragged batch needs control over every step.
#include "platform/tensor/bert_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/parallel/compute_pool.h"
#include "platform/parallel/fifo_gate.h"
#include "platform/tensor/gemm.h"
#include "platform/tensor/kernels.h"
#include "platform/tensor/page_buffer.h"

namespace marvolin::tensor {
namespace {

using parallel::ComputePool;

// At most one forward per core computes at once (over all encoders of the process); later
// calls wait in arrival order, so scratch memory and cache pressure stay bounded however many
// calls are in flight, and no call is overtaken. (Two per core gave the same throughput with
// 8 calls in flight and ~60 MB more resident memory.)
parallel::FifoGate& forward_gate() {
  static parallel::FifoGate gate(ComputePool::global().concurrency());
  return gate;
}

// The scratch of finished forwards, kept for the next ones: fresh pages per call cost a fault
// (and zeroing) each, and handing them back costs every core a TLB flush. At most as many
// buffers are kept as forwards may run at once, so the cache never holds more than the busiest
// moment needed.
class ScratchCache {
 public:
  explicit ScratchCache(std::size_t keep) : keep_(keep) {}

  // A buffer of at least `bytes`: the smallest kept one that fits, or a fresh one (a kept one
  // is then dropped, so that kept and used buffers together stay within the limit).
  std::unique_ptr<PageBuffer> take(std::size_t bytes) {
    std::unique_ptr<PageBuffer> dropped;  // freed outside the lock
    {
      std::lock_guard lk(m_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if ((*it)->size() >= bytes && (best == free_.end() || (*it)->size() < (*best)->size())) best = it;
      if (best != free_.end()) {
        auto buffer = std::move(*best);
        free_.erase(best);
        return buffer;
      }
      if (!free_.empty()) {
        dropped = std::move(free_.back());
        free_.pop_back();
      }
    }
    dropped.reset();
    return std::make_unique<PageBuffer>(bytes);
  }

  // Hands every kept buffer back to the system.
  void clear() {
    std::vector<std::unique_ptr<PageBuffer>> dropped;  // freed outside the lock
    std::lock_guard lk(m_);
    dropped.swap(free_);
  }

  // Keeps the largest buffers.
  void give(std::unique_ptr<PageBuffer> buffer) {
    std::lock_guard lk(m_);
    free_.push_back(std::move(buffer));
    if (free_.size() > keep_) {
      auto smallest = std::min_element(free_.begin(), free_.end(),
                                       [](const auto& a, const auto& b) { return a->size() < b->size(); });
      free_.erase(smallest);
    }
  }

 private:
  std::mutex m_;
  std::vector<std::unique_ptr<PageBuffer>> free_;
  std::size_t keep_;
};

ScratchCache& scratch_cache() {
  static ScratchCache cache(forward_gate().limit());
  return cache;
}

// Grows to the largest size asked on this thread and is kept: attention runs per head and
// layer, and a fresh buffer each time costs an allocation and page faults.
float* thread_scratch(std::size_t floats) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local std::size_t size = 0;
  if (floats > size) {
    buffer = std::make_unique_for_overwrite<float[]>(floats);
    size = floats;
  }
  return buffer.get();
}

struct Bound {
  const char* name;
  std::size_t value;
  std::size_t max;
};

Status check_config(const EncoderConfig& c) {
  const Bound bounds[] = {
      {"vocab_size", c.vocab_size, std::size_t{1} << 24},
      {"hidden_size", c.hidden_size, 16384},
      {"num_hidden_layers", c.num_layers, 256},
      {"num_attention_heads", c.num_heads, 1024},
      {"intermediate_size", c.intermediate_size, 65536},
      {"max_position_embeddings", c.max_position_embeddings, std::size_t{1} << 20},
      {"type_vocab_size", c.type_vocab_size, 65536},
  };
  for (const auto& b : bounds)
    if (b.value == 0 || b.value > b.max)
      return marvolin::error(std::string(b.name) + " must be between 1 and " + std::to_string(b.max) + " (got " +
                             std::to_string(b.value) + ")");
  if (c.hidden_size % c.num_heads != 0)
    return marvolin::error("hidden_size " + std::to_string(c.hidden_size) +
                           " is not divisible by num_attention_heads " + std::to_string(c.num_heads));
  if (!std::isfinite(c.layer_norm_eps) || c.layer_norm_eps < 0.0f)
    return marvolin::error("layer_norm_eps must be a finite number >= 0");
  return {};
}

PostOp post_op(Activation a) {
  switch (a) {
    case Activation::Gelu:
      return PostOp::Gelu;
    case Activation::GeluTanh:
      return PostOp::GeluTanh;
    case Activation::Relu:
      return PostOp::Relu;
    case Activation::Silu:
      return PostOp::Silu;
  }
  return PostOp::Gelu;
}

struct Norm {
  std::optional<Weight> gamma, beta;
};

struct Layer {
  std::optional<PackedWeight> qkv_w;  // query, key, value weights stacked: [3H, H]
  std::vector<float> qkv_b;           // [3H]
  std::optional<PackedWeight> attn_out_w, inter_w, out_w;
  std::optional<Weight> attn_out_b, inter_b, out_b;
  Norm attn_norm, out_norm;
};

class Loader {
 public:
  Loader(const WeightFile& file, std::string_view prefix) : file_(file), prefix_(prefix) {}

  Result<Weight> get(const std::string& name, std::initializer_list<std::size_t> shape) const {
    std::vector<std::size_t> s(shape);
    return file_.get(prefix_ + name, s);
  }

  // LayerNorm parameters, under the current names or the older gamma/beta.
  Status norm(const std::string& base, std::size_t h, Norm& out) const {
    const bool old = !file_.contains(prefix_ + base + ".weight") && file_.contains(prefix_ + base + ".gamma");
    auto g = get(base + (old ? ".gamma" : ".weight"), {h});
    if (!g) return marvolin::error(g.error());
    auto b = get(base + (old ? ".beta" : ".bias"), {h});
    if (!b) return marvolin::error(b.error());
    out.gamma.emplace(std::move(*g));
    out.beta.emplace(std::move(*b));
    return {};
  }

 private:
  const WeightFile& file_;
  std::string prefix_;
};

// Scratch of one call for the tasks running at once: at most the pool's concurrency of them.
class ScratchSlots {
 public:
  // buffer holds count * floats floats.
  ScratchSlots(std::size_t count, std::size_t floats, float* buffer) : busy_(count), buffer_(buffer), floats_(floats) {}

  float* acquire(std::size_t& slot) {
    for (;;)
      for (std::size_t i = 0; i < busy_.size(); ++i)
        if (!busy_[i].load(std::memory_order_relaxed) && !busy_[i].exchange(true, std::memory_order_acquire)) {
          slot = i;
          return buffer_ + i * floats_;
        }
  }
  void release(std::size_t slot) { busy_[slot].store(false, std::memory_order_release); }

 private:
  std::vector<std::atomic<bool>> busy_;
  float* buffer_;
  std::size_t floats_;
};

#define MV_TRY_ASSIGN(target, expr)                  \
  do {                                               \
    auto mv_r = (expr);                              \
    if (!mv_r) return marvolin::error(mv_r.error()); \
    (target).emplace(std::move(*mv_r));              \
  } while (0)


}  // namespace

Result<Activation> parse_activation(std::string_view name) {
  if (name == "gelu") return Activation::Gelu;
  if (name == "gelu_new" || name == "gelu_pytorch_tanh") return Activation::GeluTanh;
  if (name == "relu") return Activation::Relu;
  if (name == "silu" || name == "swish") return Activation::Silu;
  return marvolin::error("unsupported activation '" + std::string(name) + "'");
}

struct BertEncoder::Impl {
  EncoderConfig config;
  std::unique_ptr<WeightArena> arena;  // behind the layers' packed weights: declared first, freed last
  std::optional<Weight> word, position, token_type;
  Norm embed_norm;
  std::vector<Layer> layers;
};

BertEncoder::BertEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BertEncoder::~BertEncoder() = default;
const EncoderConfig& BertEncoder::config() const { return impl_->config; }

Result<std::shared_ptr<const BertEncoder>> BertEncoder::build(const EncoderConfig& config, const WeightFile& weights,
                                                              std::string_view prefix) {
  if (auto ok = check_config(config); !ok) return marvolin::error(ok.error());
  const std::size_t h = config.hidden_size, f = config.intermediate_size;
  Loader w(weights, prefix);
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  MV_TRY_ASSIGN(impl->word, w.get("embeddings.word_embeddings.weight", {config.vocab_size, h}));
  MV_TRY_ASSIGN(impl->position, w.get("embeddings.position_embeddings.weight", {config.max_position_embeddings, h}));
  MV_TRY_ASSIGN(impl->token_type, w.get("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h}));
  if (auto ok = w.norm("embeddings.LayerNorm", h, impl->embed_norm); !ok) return marvolin::error(ok.error());

  impl->layers.resize(config.num_layers);
  // Every weight is found and checked first (cheap views into the file); the re-layout, which
  // is most of the start-up time, then runs over the compute pool.
  struct Pending {
    std::optional<Weight> qkv[3], attn_out, inter, out;
  };
  std::vector<Pending> pending(config.num_layers);
  for (std::size_t l = 0; l < config.num_layers; ++l) {
    Layer& layer = impl->layers[l];
    Pending& pl = pending[l];
    const std::string base = "encoder.layer." + std::to_string(l) + ".";
    layer.qkv_b.resize(3 * h);
    const char* parts[] = {"query", "key", "value"};
    for (std::size_t p = 0; p < 3; ++p) {
      MV_TRY_ASSIGN(pl.qkv[p], w.get(base + "attention.self." + parts[p] + ".weight", {h, h}));
      auto pb = w.get(base + "attention.self." + parts[p] + ".bias", {h});
      if (!pb) return marvolin::error(pb.error());
      std::copy(pb->data().begin(), pb->data().end(), layer.qkv_b.begin() + static_cast<std::ptrdiff_t>(p * h));
    }
    MV_TRY_ASSIGN(pl.attn_out, w.get(base + "attention.output.dense.weight", {h, h}));
    MV_TRY_ASSIGN(layer.attn_out_b, w.get(base + "attention.output.dense.bias", {h}));
    if (auto ok = w.norm(base + "attention.output.LayerNorm", h, layer.attn_norm); !ok)
      return marvolin::error(ok.error());
    MV_TRY_ASSIGN(pl.inter, w.get(base + "intermediate.dense.weight", {f, h}));
    MV_TRY_ASSIGN(layer.inter_b, w.get(base + "intermediate.dense.bias", {f}));
    MV_TRY_ASSIGN(pl.out, w.get(base + "output.dense.weight", {h, f}));
    MV_TRY_ASSIGN(layer.out_b, w.get(base + "output.dense.bias", {h}));
    if (auto ok = w.norm(base + "output.LayerNorm", h, layer.out_norm); !ok) return marvolin::error(ok.error());
  }
  // Column pieces let small batches share each product between the threads (see forward).
  const std::size_t pieces = ComputePool::global().concurrency();
  // Room for every packed weight with ample slack for the library's block padding; only what
  // is used is ever touched.
  const std::size_t weight_bytes = config.num_layers * (4 * h * h + 2 * h * f) * sizeof(float);
  impl->arena = std::make_unique<WeightArena>(2 * weight_bytes + config.num_layers * 4 * pieces * (std::size_t{64} << 10) +
                                              (std::size_t{8} << 20));
  ComputePool::global().parallel_for(4 * config.num_layers, [&](std::size_t i) {
    Layer& layer = impl->layers[i / 4];
    Pending& pl = pending[i / 4];
    switch (i % 4) {
      case 0: {
        std::vector<float> qkv_w(3 * h * h);
        for (std::size_t p = 0; p < 3; ++p) {
          std::copy(pl.qkv[p]->data().begin(), pl.qkv[p]->data().end(),
                    qkv_w.begin() + static_cast<std::ptrdiff_t>(p * h * h));
          pl.qkv[p]->release_pages();  // only the stacked copy is used from now on
        }
        layer.qkv_w.emplace(PackedWeight::pack(Weight({3 * h, h}, std::move(qkv_w)), pieces, impl->arena.get()));
        break;
      }
      case 1:
        layer.attn_out_w.emplace(PackedWeight::pack(std::move(*pl.attn_out), pieces, impl->arena.get()));
        break;
      case 2:
        layer.inter_w.emplace(PackedWeight::pack(std::move(*pl.inter), pieces, impl->arena.get()));
        break;
      default:
        layer.out_w.emplace(PackedWeight::pack(std::move(*pl.out), pieces, impl->arena.get()));
        break;
    }
  });
  return std::shared_ptr<const BertEncoder>(new BertEncoder(std::move(impl)));
}

Result<std::vector<float>> BertEncoder::forward(const RaggedBatch& batch, Rows rows_wanted) const {
  const EncoderConfig& cfg = impl_->config;
  const std::size_t t_count = batch.ids.size();
  if (batch.type_ids.size() != t_count || batch.positions.size() != t_count)
    return marvolin::error("ids, type ids and positions differ in length");
  if (batch.offsets.empty() || batch.offsets.front() != 0 || batch.offsets.back() != t_count)
    return marvolin::error("sequence offsets must start at 0 and end at the token count");
  for (std::size_t i = 1; i < batch.offsets.size(); ++i)
    if (batch.offsets[i] < batch.offsets[i - 1]) return marvolin::error("sequence offsets must not decrease");
  for (std::size_t t = 0; t < t_count; ++t) {
    if (batch.ids[t] >= cfg.vocab_size)
      return marvolin::error("token id " + std::to_string(batch.ids[t]) + " out of range (vocab " +
                             std::to_string(cfg.vocab_size) + ")");
    if (batch.type_ids[t] >= cfg.type_vocab_size)
      return marvolin::error("token type id " + std::to_string(batch.type_ids[t]) + " out of range (type vocab " +
                             std::to_string(cfg.type_vocab_size) + ")");
    if (batch.positions[t] >= cfg.max_position_embeddings)
      return marvolin::error("position " + std::to_string(batch.positions[t]) + " out of range (max positions " +
                             std::to_string(cfg.max_position_embeddings) + ")");
  }
  if (t_count == 0)
    return std::vector<float>(rows_wanted == Rows::First ? (batch.offsets.size() - 1) * cfg.hidden_size : 0, 0.0f);

  const Kernels& k = kernels();
  ComputePool& pool = ComputePool::global();
  parallel::FifoGate::Pass admitted(forward_gate());
  const std::size_t h = cfg.hidden_size, f = cfg.intermediate_size, heads = cfg.num_heads, d = h / heads;
  const float eps = cfg.layer_norm_eps;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const PostOp act = post_op(cfg.activation);

  // Sized by tokens only what attention needs whole; the rest is per running task.
  std::vector<float> x(t_count * h);
  // Projections, attention output and the running tasks' scratch in one buffer from the cache.
  const std::size_t slot_floats = kMaxRowTile * (h + f);
  struct Lease {
    std::unique_ptr<PageBuffer> buffer;
    ~Lease() { scratch_cache().give(std::move(buffer)); }
  } lease{scratch_cache().take((t_count * 4 * h + pool.concurrency() * slot_floats) * sizeof(float))};
  float* const qkv = lease.buffer->floats();
  float* const ctx = qkv + t_count * 3 * h;
  // A stage of at most one row tile is shared between the threads by columns: each reads only
  // its pieces of the weights, which for so few rows is what the time goes on. Larger stages
  // are shared by row tiles, each running the whole chain from attention output to the next
  // layer's input while its rows are in cache.
  const auto split_by_columns = [&](std::size_t rows) { return rows <= kMaxRowTile && pool.concurrency() > 1; };
  const auto tiles_for = [&](std::size_t rows) {
    return row_tiles(rows, split_by_columns(rows) ? 1 : pool.concurrency());
  };
  const auto tiles = tiles_for(t_count);
  ScratchSlots slots(pool.concurrency(), slot_floats, ctx + t_count * h);

  const float* word = impl_->word->data().data();
  const float* pos = impl_->position->data().data();
  const float* type = impl_->token_type->data().data();
  pool.parallel_for(tiles.size(), [&](std::size_t ti) {
    auto [r0, rows] = tiles[ti];
    for (std::size_t t = r0; t < r0 + rows; ++t)
      k.add_layer_norm(x.data() + t * h, word + batch.ids[t] * h, pos + batch.positions[t] * h,
                       type + batch.type_ids[t] * h, impl_->embed_norm.gamma->data().data(),
                       impl_->embed_norm.beta->data().data(), h, eps);
  });

  struct Head {
    std::size_t begin, len, head;
  };
  std::vector<Head> head_tasks;
  for (std::size_t s = 0; s + 1 < batch.offsets.size(); ++s) {
    const std::size_t len = batch.offsets[s + 1] - batch.offsets[s];
    if (len == 0) continue;
    for (std::size_t hh = 0; hh < heads; ++hh) head_tasks.push_back({batch.offsets[s], len, hh});
  }

  // out[rows, n] = op(in[rows, k] W^T + bias) by column pieces over the threads.
  const auto by_pieces = [&](const PackedWeight& w, const auto& row_tiles_of, const float* in, float* out,
                             const float* bias, PostOp op) {
    pool.parallel_for(w.pieces(), [&](std::size_t p) {
      for (auto [r0, rows] : row_tiles_of)
        w.tile_piece(p, rows, in + r0 * w.k(), w.k(), out + r0 * w.n(), w.n(), bias, op);
    });
  };

  // xs = LN(xs + ts + bias) for `rows` rows.
  const auto add_norm = [&](float* xs, const float* ts, std::size_t rows, const Weight& bias, const Norm& norm) {
    for (std::size_t r = 0; r < rows; ++r)
      k.add_layer_norm(xs + r * h, ts + r * h, bias.data().data(), xs + r * h, norm.gamma->data().data(),
                       norm.beta->data().data(), h, eps);
  };

  // The rest of a layer after attention for `rows` rows: xs = LN(xs + ctxs Wo + bo), then
  // xs = LN(xs + act(xs Wi + bi) Wf + bf).
  const auto finish_layer = [&](const Layer& layer, float* xs, const float* ctxs, std::size_t rows) {
    const auto stage_tiles = tiles_for(rows);
    if (split_by_columns(rows)) {
      // Few rows (at most one tile): the first task slot's scratch holds them, as no row task runs.
      float* tr = ctx + t_count * h;
      float* ir = tr + rows * h;
      by_pieces(*layer.attn_out_w, stage_tiles, ctxs, tr, nullptr, PostOp::Identity);
      add_norm(xs, tr, rows, *layer.attn_out_b, layer.attn_norm);
      by_pieces(*layer.inter_w, stage_tiles, xs, ir, layer.inter_b->data().data(), act);
      by_pieces(*layer.out_w, stage_tiles, ir, tr, nullptr, PostOp::Identity);
      add_norm(xs, tr, rows, *layer.out_b, layer.out_norm);
      return;
    }
    pool.parallel_for(stage_tiles.size(), [&](std::size_t ti) {
      auto [r0, n] = stage_tiles[ti];
      float* xr = xs + r0 * h;
      std::size_t slot;
      float* tr = slots.acquire(slot);
      float* ir = tr + kMaxRowTile * h;
      layer.attn_out_w->tile(n, ctxs + r0 * h, h, tr, h);
      add_norm(xr, tr, n, *layer.attn_out_b, layer.attn_norm);
      layer.inter_w->tile(n, xr, h, ir, f, layer.inter_b->data().data(), act);
      layer.out_w->tile(n, ir, f, tr, h);
      add_norm(xr, tr, n, *layer.out_b, layer.out_norm);
      slots.release(slot);
    });
  };

  for (std::size_t l = 0; l < impl_->layers.size(); ++l) {
    const Layer& layer = impl_->layers[l];
    if (split_by_columns(t_count)) {
      by_pieces(*layer.qkv_w, tiles, x.data(), qkv, layer.qkv_b.data(), PostOp::Identity);
    } else {
      pool.parallel_for(tiles.size(), [&](std::size_t ti) {
        auto [r0, rows] = tiles[ti];
        float* out = qkv + r0 * 3 * h;
        layer.qkv_w->tile(rows, x.data() + r0 * h, h, out, 3 * h, layer.qkv_b.data());
      });
    }
    pool.parallel_for(head_tasks.size(), [&](std::size_t i) {
      const Head& task = head_tasks[i];
      float* scratch = thread_scratch(attention_scratch_floats(task.len, d));
      const float* q = qkv + task.begin * 3 * h + task.head * d;
      k.attention(q, q + h, q + 2 * h, 3 * h, ctx + task.begin * h + task.head * d, h, task.len, d, scale,
                  scratch);
    });
    if (rows_wanted == Rows::First && l + 1 == impl_->layers.size()) {
      // Only the first token of each sequence is wanted: after the last attention (which needs
      // every token) the rest of the layer runs on those rows alone.
      const std::size_t seqs = batch.offsets.size() - 1;
      std::vector<float> xs(seqs * h, 0.0f), cs(seqs * h, 0.0f);
      for (std::size_t s = 0; s < seqs; ++s)
        if (batch.offsets[s + 1] > batch.offsets[s]) {
          std::copy_n(x.data() + batch.offsets[s] * h, h, xs.data() + s * h);
          std::copy_n(ctx + batch.offsets[s] * h, h, cs.data() + s * h);
        }
      finish_layer(layer, xs.data(), cs.data(), seqs);
      for (std::size_t s = 0; s < seqs; ++s)
        if (batch.offsets[s + 1] == batch.offsets[s]) std::fill_n(xs.data() + s * h, h, 0.0f);
      return xs;
    }
    finish_layer(layer, x.data(), ctx, t_count);
  }
  return x;
}

Dense::Dense(std::size_t in, std::size_t out, Weight w, Weight b)
    : in_(in), out_(out), weight_(std::move(w)), bias_(std::move(b)) {}

Result<Dense> Dense::build(const WeightFile& weights, std::string_view prefix, std::size_t in, std::size_t out) {
  if (in == 0 || out == 0) return marvolin::error("dense layer sizes must be positive");
  std::string p(prefix);
  if (!p.empty() && p.back() != '.') p += '.';
  const std::size_t ws[] = {out, in};
  const std::size_t bs[] = {out};
  auto w = weights.get(p + "weight", ws);
  if (!w) return marvolin::error(w.error());
  auto b = weights.get(p + "bias", bs);
  if (!b) return marvolin::error(b.error());
  warm_gemm(out, in);
  return Dense(in, out, std::move(*w), std::move(*b));
}

void Dense::apply(std::span<const float> x, std::size_t rows, std::span<float> y) const {
  if (x.size() < rows * in_ || y.size() < rows * out_) {
    // Buffers that do not fit the layer: the output becomes NaN, which every caller's finite
    // check reports, rather than a partly written result.
    std::fill(y.begin(), y.end(), std::numeric_limits<float>::quiet_NaN());
    return;
  }
  for (auto [r0, n] : row_tiles(rows)) {
    gemm_tile(n, out_, in_, x.data() + r0 * in_, in_, weight_.data().data(), in_, y.data() + r0 * out_, out_);
    for (std::size_t r = r0; r < r0 + n; ++r)
      kernels().bias_act(y.data() + r * out_, bias_.data().data(), out_, PostOp::Identity);
  }
}

void release_cached_scratch() { scratch_cache().clear(); }

}  // namespace marvolin::tensor
