#include "platform/tensor/layers/layer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace marvolin::tensor {
namespace {

// The column blocks of each piece, claimed one at a time: the thread that owns a piece from the
// front, so that it reads the weight as one stream; a thread done with its own from the back of
// the others. A thread the machine slows down then no longer holds the other at the end of
// every product (with two fixed halves the faster thread waited about a tenth of each small
// product on a shared machine).
class BlockClaims {
 public:
  explicit BlockClaims(const PackedWeight& w) : pieces_(w.pieces()), claims_(new Claim[w.pieces()]) {
    for (std::size_t p = 0; p < pieces_; ++p) {
      auto [first, count] = w.piece_blocks(p);
      claims_[p].range.store(first << 32 | (first + count), std::memory_order_relaxed);
    }
  }
  std::size_t pieces() const { return pieces_; }
  // True for the first thread to ask.
  bool own(std::size_t p) { return !claims_[p].owned.exchange(true, std::memory_order_relaxed); }
  std::optional<std::size_t> front(std::size_t p) { return claim(p, true); }
  std::optional<std::size_t> back(std::size_t p) { return claim(p, false); }

 private:
  struct Claim {
    std::atomic<std::uint64_t> range{0};  // first unclaimed block << 32 | end
    std::atomic<bool> owned{false};
  };
  std::optional<std::size_t> claim(std::size_t p, bool from_front) {
    std::uint64_t v = claims_[p].range.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t first = v >> 32, end = v & 0xffffffffu;
      if (first >= end) return std::nullopt;
      const std::uint64_t next = from_front ? (first + 1) << 32 | end : first << 32 | (end - 1);
      if (claims_[p].range.compare_exchange_weak(v, next, std::memory_order_relaxed))
        return from_front ? first : end - 1;
    }
  }
  std::size_t pieces_;
  std::unique_ptr<Claim[]> claims_;
};

}  // namespace

void ForwardContext::by_pieces(const PackedWeight& w, const RowTiles& tiles, const float* in, float* out,
                               const float* bias, Activation op) const {
  BlockClaims claims(w);
  auto run = [&](std::size_t block) {
    for (auto [r0, rows] : tiles)
      check(w.tile_block(block, rows, in + r0 * w.k(), w.k(), out + r0 * w.n(), w.n(), bias, op));
  };
  rt.pool.parallel_for(claims.pieces(), [&](std::size_t p) {
    for (std::size_t i = 0; i < claims.pieces(); ++i) {
      const std::size_t q = (p + i) % claims.pieces();
      if (claims.own(q))
        while (auto b = claims.front(q)) run(*b);
      else
        while (auto b = claims.back(q)) run(*b);
    }
  });
}

}  // namespace marvolin::tensor
