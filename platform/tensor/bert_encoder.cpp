// The BERT forward pass, hand-written: no small C++ inference engine is packaged in Debian, and
// running only the real tokens of a ragged batch needs control over every step.
#include "platform/tensor/bert_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/common/stage_clock.h"
#include "platform/tensor/layers/embeddings.h"
#include "platform/tensor/layers/feed_forward.h"
#include "platform/tensor/layers/self_attention.h"
#include "platform/tensor/page_buffer.h"
#include "platform/tensor/weight_scope.h"

namespace marvolin::tensor {
namespace {

struct Bound {
  const char* name;
  std::size_t value;
  std::size_t max;
};

struct EncoderLayer {
  SelfAttention attention;
  FeedForward feed_forward;
  static constexpr std::size_t kPackParts = SelfAttention::kPackParts + FeedForward::kPackParts;
  void pack(std::size_t part, const Packing& packing) {
    if (part < SelfAttention::kPackParts)
      attention.pack(part, packing);
    else
      feed_forward.pack(part - SelfAttention::kPackParts, packing);
  }
};

// Scratch of one pass for the row tasks running at once: at most the pool's concurrency of them.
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

// The memory of one pass, in one leased buffer: the token rows x, the projections qkv, the
// attention output ctx and one scratch slot per thread for the row tasks. The buffer is kept for
// the next pass: fresh memory for the token rows cost a page fault per 4 KiB in every call
// (32 x 128 tokens: ~1,500 faults, about 8 ms of a call on a virtual machine).
class Workspace {
 public:
  Workspace(const Runtime& rt, std::size_t tokens, std::size_t h, std::size_t f)
      : rt_(rt),
        rows_(tokens * h),
        slot_floats_(kMaxRowTile * (h + f)),
        buffer_(rt.scratch.take((tokens * 5 * h + rt.pool.concurrency() * slot_floats_) * sizeof(float))),
        x_(buffer_->floats()),
        qkv_(x_ + rows_),
        ctx_(qkv_ + tokens * 3 * h),
        slots_(rt.pool.concurrency(), slot_floats_, ctx_ + rows_) {}
  ~Workspace() { rt_.scratch.give(std::move(buffer_)); }

  float* x() const { return x_; }
  float* qkv() const { return qkv_; }
  float* ctx() const { return ctx_; }
  ScratchSlots& slots() { return slots_; }
  // The first slot, for a stage of at most one row tile run by column pieces (no row task runs
  // then): rows x width, then rows x inner floats.
  float* column_stage() const { return ctx_ + rows_; }

 private:
  const Runtime& rt_;
  std::size_t rows_;  // floats of x and of ctx
  std::size_t slot_floats_;
  std::unique_ptr<PageBuffer> buffer_;
  float* x_;
  float* qkv_;
  float* ctx_;
  ScratchSlots slots_;
};

// Per sequence, the mean of its token rows (h floats each), summed in double; zeros for an
// empty sequence.
std::vector<float> mean_rows(const ForwardContext& cx, const float* x, std::span<const std::size_t> offsets,
                             std::size_t h) {
  const std::size_t seqs = offsets.size() - 1;
  std::vector<float> out(seqs * h, 0.0f);
  std::vector<double> sums(seqs * h, 0.0);  // here: pool tasks must not allocate (nor throw)
  cx.rt.pool.parallel_for(seqs, [&](std::size_t s) {
    const std::size_t begin = offsets[s], end = offsets[s + 1];
    if (begin == end) return;
    double* sum = sums.data() + s * h;
    for (std::size_t t = begin; t < end; ++t) {
      const float* row = x + t * h;
      for (std::size_t d = 0; d < h; ++d) sum[d] += row[d];
    }
    const double count = static_cast<double>(end - begin);
    for (std::size_t d = 0; d < h; ++d) out[s * h + d] = static_cast<float>(sum[d] / count);
  });
  return out;
}

using Rows = BertEncoder::Rows;

// One caller's forward, waiting to be computed alone or together with others.
struct PendingForward {
  const RaggedBatch* batch;
  Rows rows;
  bool taken = false;  // by the thread computing it
  bool done = false;   // result or failure set
  Result<std::vector<float>> result{};
  std::exception_ptr failure{};
};

// Batches appended back to back into one.
class MergedBatch {
 public:
  void append(const RaggedBatch& b) {
    const std::size_t base = ids_.size();
    ids_.insert(ids_.end(), b.ids.begin(), b.ids.end());
    type_ids_.insert(type_ids_.end(), b.type_ids.begin(), b.type_ids.end());
    positions_.insert(positions_.end(), b.positions.begin(), b.positions.end());
    for (std::size_t i = 1; i < b.offsets.size(); ++i) offsets_.push_back(base + b.offsets[i]);
  }
  RaggedBatch view() const { return {ids_, type_ids_, positions_, offsets_}; }

 private:
  std::vector<std::uint32_t> ids_, type_ids_, positions_;
  std::vector<std::size_t> offsets_{0};
};

// The exception a batch-mate of a failed merged forward gets: its own object of the same kind
// (an exception object must not be rethrown by several threads at once).
std::exception_ptr for_batch_mate(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return std::make_exception_ptr(std::bad_alloc());
  } catch (const std::exception& x) {
    return std::make_exception_ptr(std::runtime_error(x.what()));
  } catch (...) {
    return std::make_exception_ptr(std::runtime_error("unknown exception"));
  }
}

// Forwards of one model that wait for the compute gate. Whoever is let through computes what is
// waiting then, in arrival order and up to the group token budget, as one forward: concurrent
// small calls then share one pass over the weights instead of each streaming all of them.
// Nothing waits for more to arrive. Every sequence's rows are computed independently of its
// batch-mates, so each caller gets exactly what it would have got alone.
//
// When merging, one caller of a model leads at a time: a later arrival waits for the pass in
// progress and goes into the next one with everything that arrived meanwhile. Taking a free
// gate place for a pass of its own beside it instead streamed every weight once more and left
// the calls of small passes behind large ones (16 concurrent one-text calls: p95 1.9 x p50,
// against 1.3 x this way).
class ForwardQueue {
 public:
  using Compute = std::function<void(const std::vector<PendingForward*>&)>;

  // Without `merge` every forward is computed alone. The portable path multiplies through the
  // matrix library, whose blocking (and so its rounding) may change with the number of rows:
  // there a merged call could differ in its last bits from the same call alone.
  Result<std::vector<float>> run(const RaggedBatch& batch, Rows rows, parallel::FifoGate& gate, bool merge,
                                 const Compute& compute) {
    PendingForward me{&batch, rows};
    const auto arrived = stages::Clock::now();
    if (enqueue(me, merge)) lead(me, gate, merge, compute, arrived);
    {
      const stages::Timed computing(stages::Stage::Forward);  // by another caller, if not yet done
      std::unique_lock lk(m_);
      done_.wait(lk, [&] { return me.done; });
    }
    if (me.failure) std::rethrow_exception(me.failure);
    return std::move(me.result);
  }

  // Forwards queued and not yet taken into a pass.
  std::size_t queued() {
    std::lock_guard lk(m_);
    return waiting_.size();
  }

 private:
  // Queues `me`; true when this caller is to compute (its own forward and the earlier ones),
  // false when another caller took it into a pass.
  bool enqueue(PendingForward& me, bool merge) {
    std::unique_lock lk(m_);
    waiting_.push_back(&me);
    if (!merge) return true;
    pass_done_.wait(lk, [&] { return me.taken || !leading_; });
    if (me.taken) return false;
    leading_ = true;
    return true;
  }

  void lead(PendingForward& me, parallel::FifoGate& gate, bool merge, const Compute& compute,
            stages::Clock::time_point arrived) {
    struct Handover {  // the next waiting caller leads, however this one ends
      ForwardQueue& q;
      bool leading;
      ~Handover() {
        if (!leading) return;
        {
          std::lock_guard lk(q.m_);
          q.leading_ = false;
        }
        q.pass_done_.notify_all();
      }
    } handover{*this, merge};
    parallel::FifoGate::Pass admitted(gate);
    stages::add_since(stages::Stage::QueueWait, arrived);
    // Earlier arrivals first: this caller's own forward may be in a later group.
    for (;;) {
      std::vector<PendingForward*> group;
      {
        std::lock_guard lk(m_);
        if (me.taken) break;
        group.reserve(waiting_.size());  // may throw: nothing is taken yet
        take_group(group, merge);
      }
      run_group(group, &me, compute);
    }
  }

  // The first waiting forward and the following ones of its kind that fit the budget with it.
  void take_group(std::vector<PendingForward*>& group, bool merge) {
    const Rows kind = waiting_.front()->rows;
    std::size_t tokens = 0;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      PendingForward* p = *it;
      if (p->rows != kind) {
        ++it;
        continue;
      }
      const std::size_t t = p->batch->ids.size();
      if (!group.empty() && (!merge || tokens + t > kGroupTokenBudget)) break;
      tokens += t;
      p->taken = true;
      group.push_back(p);
      it = waiting_.erase(it);
    }
  }

  // Computes a group and hands every member its result; never throws (a member that is not
  // `self` is waiting for it).
  void run_group(const std::vector<PendingForward*>& group, PendingForward* self, const Compute& compute) {
    try {
      compute(group);
    } catch (...) {
      const std::exception_ptr failure = std::current_exception();
      for (PendingForward* p : group) p->failure = p == self ? failure : for_batch_mate(failure);
    }
    {
      std::lock_guard lk(m_);
      for (PendingForward* p : group) p->done = true;
    }
    done_.notify_all();
    pass_done_.notify_all();
  }

  std::mutex m_;
  std::condition_variable done_;
  std::condition_variable pass_done_;  // a group was computed, or the leader left
  bool leading_ = false;
  std::deque<PendingForward*> waiting_;
};

}  // namespace

Status EncoderConfig::check() const {
  const Bound bounds[] = {
      {"vocab_size", vocab_size, std::size_t{1} << 24},
      {"hidden_size", hidden_size, 16384},
      {"num_hidden_layers", num_layers, 256},
      {"num_attention_heads", num_heads, 1024},
      {"intermediate_size", intermediate_size, 65536},
      {"max_position_embeddings", max_position_embeddings, std::size_t{1} << 20},
      {"type_vocab_size", type_vocab_size, 65536},
  };
  for (const auto& b : bounds)
    if (b.value == 0 || b.value > b.max)
      return marvolin::error(std::string(b.name) + " must be between 1 and " + std::to_string(b.max) + " (got " +
                             std::to_string(b.value) + ")");
  if (hidden_size % num_heads != 0)
    return marvolin::error("hidden_size " + std::to_string(hidden_size) + " is not divisible by num_attention_heads " +
                           std::to_string(num_heads));
  if (!std::isfinite(layer_norm_eps) || layer_norm_eps < 0.0f)
    return marvolin::error("layer_norm_eps must be a finite number >= 0");
  return {};
}

Status RaggedBatch::check_shape() const {
  const std::size_t t_count = ids.size();
  if (type_ids.size() != t_count || positions.size() != t_count)
    return marvolin::error("ids, type ids and positions differ in length");
  if (offsets.empty() || offsets.front() != 0 || offsets.back() != t_count)
    return marvolin::error("sequence offsets must start at 0 and end at the token count");
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return marvolin::error("sequence offsets must not decrease");
  return {};
}

struct BertEncoder::Impl {
  EncoderConfig config;
  const Runtime* runtime;
  std::unique_ptr<WeightArena> arena;  // behind the layers' packed weights: declared first, freed last
  std::optional<Embeddings> embeddings;
  std::vector<EncoderLayer> layers;
  mutable ForwardQueue queue;
  mutable std::atomic<std::uint64_t> passes{0};

  // One forward pass over a checked, non-empty batch (admitted by the gate).
  Result<std::vector<float>> compute(const RaggedBatch& batch, Rows rows_wanted) const;
  // One pass for a group of waiting forwards of one kind, each given its own rows.
  void compute_merged(const std::vector<PendingForward*>& group) const;

  // The rest of a layer after attention for `rows` rows: attention output, then feed-forward.
  void finish_layer(const ForwardContext& cx, Workspace& ws, const EncoderLayer& layer, float* xs, const float* ctxs,
                    std::size_t rows) const {
    const std::size_t h = config.hidden_size;
    const RowTiles tiles = cx.plan.tiles(rows);
    if (cx.plan.by_columns(rows)) {
      float* tmp = ws.column_stage();
      float* inter = tmp + rows * h;
      layer.attention.output_by_columns(cx, tiles, rows, ctxs, xs, tmp);
      layer.feed_forward.by_columns(cx, tiles, rows, xs, inter, tmp);
      return;
    }
    cx.rt.pool.parallel_for(tiles.size(), [&](std::size_t ti) {
      auto [r0, n] = tiles[ti];
      std::size_t slot;
      float* tmp = ws.slots().acquire(slot);
      float* inter = tmp + kMaxRowTile * h;
      layer.attention.output_tile(cx, n, ctxs + r0 * h, xs + r0 * h, tmp);
      layer.feed_forward.tile(cx, n, xs + r0 * h, inter, tmp);
      ws.slots().release(slot);
    });
  }
};

BertEncoder::BertEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BertEncoder::~BertEncoder() = default;
const EncoderConfig& BertEncoder::config() const { return impl_->config; }
std::uint64_t BertEncoder::passes() const { return impl_->passes.load(std::memory_order_relaxed); }
std::size_t BertEncoder::queued() const { return impl_->queue.queued(); }

Result<std::shared_ptr<const BertEncoder>> BertEncoder::build(const EncoderConfig& config, const WeightFile& weights,
                                                              std::string_view prefix, const Runtime& runtime) {
  if (auto ok = config.check(); !ok) return marvolin::error(ok.error());
  const std::size_t h = config.hidden_size, f = config.intermediate_size;
  const WeightScope root(weights, prefix);
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->runtime = &runtime;
  auto embeddings = Embeddings::load(root / "embeddings", config);
  if (!embeddings) return marvolin::error(embeddings.error());
  impl->embeddings.emplace(std::move(*embeddings));

  // Every weight is found and checked first (cheap views into the file); the re-layout, which
  // is most of the start-up time, then runs over the compute pool.
  impl->layers.reserve(config.num_layers);
  for (std::size_t l = 0; l < config.num_layers; ++l) {
    const WeightScope scope = root / "encoder" / "layer" / l;
    auto attention = SelfAttention::load(scope, config);
    if (!attention) return marvolin::error(attention.error());
    auto feed_forward = FeedForward::load(scope, config);
    if (!feed_forward) return marvolin::error(feed_forward.error());
    impl->layers.push_back(EncoderLayer{std::move(*attention), std::move(*feed_forward)});
  }
  // Column pieces let small batches share each product between the threads (see RowPlan).
  const std::size_t pieces = runtime.pool.concurrency();
  // Room for every packed weight with ample slack for the library's block padding; only what
  // is used is ever touched.
  const std::size_t weight_bytes = config.num_layers * (4 * h * h + 2 * h * f) * sizeof(float);
  impl->arena = std::make_unique<WeightArena>(2 * weight_bytes + config.num_layers * 4 * pieces * (std::size_t{64} << 10) +
                                              (std::size_t{8} << 20));
  const Packing packing{pieces, impl->arena.get(), runtime.kernels};
  runtime.pool.parallel_for(EncoderLayer::kPackParts * config.num_layers, [&](std::size_t i) {
    impl->layers[i / EncoderLayer::kPackParts].pack(i % EncoderLayer::kPackParts, packing);
  });
  return std::shared_ptr<const BertEncoder>(new BertEncoder(std::move(impl)));
}

Result<std::vector<float>> BertEncoder::Impl::compute(const RaggedBatch& batch, Rows rows_wanted) const {
  const std::size_t t_count = batch.ids.size(), seqs = batch.offsets.size() - 1, h = config.hidden_size;
  const Runtime& rt = *runtime;
  const stages::Timed computing(stages::Stage::Forward);
  passes.fetch_add(1, std::memory_order_relaxed);
  std::atomic<bool> failed{false};
  const ForwardContext cx{rt, RowPlan(rt.pool.concurrency(), rt.kernels.products_by_panels()), failed};
  Workspace ws(rt, t_count, h, config.intermediate_size);
  const RowTiles tiles = cx.plan.tiles(t_count);
  const std::vector<SelfAttention::Head> heads = SelfAttention::heads_of(batch.offsets, config.num_heads);
  const auto result = [&](std::vector<float> rows) -> Result<std::vector<float>> {
    if (failed.load()) return marvolin::error("the matrix library failed to compute a product");
    return rows;
  };

  embeddings->forward(cx, tiles, batch, ws.x());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const EncoderLayer& layer = layers[l];
    layer.attention.project(cx, t_count, tiles, ws.x(), ws.qkv());
    layer.attention.attend(cx, heads, ws.qkv(), ws.ctx());
    if (rows_wanted == Rows::First && l + 1 == layers.size()) {
      // Only the first token of each sequence is wanted: after the last attention (which needs
      // every token) the rest of the layer runs on those rows alone.
      std::vector<float> xs(seqs * h, 0.0f), cs(seqs * h, 0.0f);
      for (std::size_t s = 0; s < seqs; ++s)
        if (batch.offsets[s + 1] > batch.offsets[s]) {
          std::copy_n(ws.x() + batch.offsets[s] * h, h, xs.data() + s * h);
          std::copy_n(ws.ctx() + batch.offsets[s] * h, h, cs.data() + s * h);
        }
      finish_layer(cx, ws, layer, xs.data(), cs.data(), seqs);
      for (std::size_t s = 0; s < seqs; ++s)
        if (batch.offsets[s + 1] == batch.offsets[s]) std::fill_n(xs.data() + s * h, h, 0.0f);
      return result(std::move(xs));
    }
    finish_layer(cx, ws, layer, ws.x(), ws.ctx(), t_count);
  }
  if (rows_wanted == Rows::Mean) return result(mean_rows(cx, ws.x(), batch.offsets, h));
  return result(std::vector<float>(ws.x(), ws.x() + t_count * h));
}

void BertEncoder::Impl::compute_merged(const std::vector<PendingForward*>& group) const {
  if (group.size() == 1) {
    group.front()->result = compute(*group.front()->batch, group.front()->rows);
    return;
  }
  MergedBatch merged;
  for (const PendingForward* p : group) merged.append(*p->batch);
  const Rows rows = group.front()->rows;
  auto out = compute(merged.view(), rows);
  const std::size_t h = config.hidden_size;
  std::size_t row = 0;
  for (PendingForward* p : group) {
    const std::size_t n = rows == Rows::All ? p->batch->ids.size() : p->batch->offsets.size() - 1;
    if (out)
      p->result = std::vector<float>(out->begin() + static_cast<std::ptrdiff_t>(row * h),
                                     out->begin() + static_cast<std::ptrdiff_t>((row + n) * h));
    else
      p->result = marvolin::error(out.error());
    row += n;
  }
}

Result<std::vector<float>> BertEncoder::forward(const RaggedBatch& batch, Rows rows_wanted) const {
  const Impl& m = *impl_;
  if (auto ok = batch.check_shape(); !ok) return marvolin::error(ok.error());
  if (auto ok = m.embeddings->check(batch); !ok) return marvolin::error(ok.error());
  const std::size_t seqs = batch.offsets.size() - 1, h = m.config.hidden_size;
  if (batch.ids.empty()) return std::vector<float>(rows_wanted == Rows::All ? 0 : seqs * h, 0.0f);
  return m.queue.run(batch, rows_wanted, m.runtime->gate, m.runtime->kernels.products_by_panels(),
                     [&m](const std::vector<PendingForward*>& group) { m.compute_merged(group); });
}

}  // namespace marvolin::tensor
