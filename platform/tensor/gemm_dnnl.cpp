// The matrix library behind gemm_library.h: oneDNN, single-threaded per calling thread, with
// primitives made once per weight and tile height (no per-shape code generation at run time).
#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/tensor/gemm_library.h"
#include "platform/tensor/page_buffer.h"

namespace marvolin::tensor {
namespace {

// The library picks its code by the CPU; it is held to no wider vectors than our kernels use,
// so that a process forced onto a narrower instruction set computes on it throughout. Set
// before the library's first use (later the library refuses a change).
void limit_to_process_isa() {
  static const bool done = [] {
    switch (kernels().isa) {
      case Isa::Avx512:
        break;  // the widest the library has for this work
      case Isa::Avx2:
        dnnl::set_max_cpu_isa(dnnl::cpu_isa::avx2);
        break;
      case Isa::Scalar:
        dnnl::set_max_cpu_isa(dnnl::cpu_isa::sse41);  // the narrowest it offers
        break;
    }
    return true;
  }();
  (void)done;
}

// The library's OpenMP build would start its own threads; each calling thread stays alone.
void single_threaded() {
  limit_to_process_isa();
  thread_local bool done = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)done;
}

}  // namespace

struct PackedWeight::Packed {
  struct Tile {
    dnnl::matmul prim;
    dnnl::memory::desc a_md, c_md, scratch_md;
  };
  std::unique_ptr<PageBuffer> storage;  // behind `weights` when not in an arena
  dnnl::memory weights;  // in the layout the primitives chose (the same for every height)
  std::array<std::optional<Tile>, std::size(kTileHeights)> tiles;
};

namespace {

dnnl::engine& cpu_engine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Primitives for every tile height over one packed copy of rows [first, first + cols) of a
// weight [n, k], writing into output rows n floats apart; null when the library cannot (then
// the plain weight is used).
std::shared_ptr<const PackedWeight::Packed> pack_for_library(const float* w, std::size_t n, std::size_t first,
                                                             std::size_t cols, std::size_t k, WeightArena* arena) {
  using dnnl::memory;
  try {
    single_threaded();
    auto packed = std::make_shared<PackedWeight::Packed>();
    auto& engine = cpu_engine();
    const auto nn = static_cast<memory::dim>(n), cc = static_cast<memory::dim>(cols),
               kk = static_cast<memory::dim>(k);
    const memory::desc any({kk, cc}, memory::data_type::f32, memory::format_tag::any);
    std::optional<memory::desc> chosen;
    for (std::size_t i = 0; i < std::size(kTileHeights); ++i) {
      const auto m = static_cast<memory::dim>(kTileHeights[i]);
      memory::desc a_md({m, kk}, memory::data_type::f32, memory::dims{kk, 1});
      memory::desc c_md({m, cc}, memory::data_type::f32, memory::dims{nn, 1});
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, any, c_md), attr, engine);
      if (!chosen)
        chosen = pd.weights_desc();
      else if (!(pd.weights_desc() == *chosen))
        return nullptr;
      packed->tiles[i] = PackedWeight::Packed::Tile{dnnl::matmul(pd), a_md, c_md, pd.scratchpad_desc()};
    }
    packed->weights = memory(*chosen, engine, place_weight(chosen->get_size(), arena, packed->storage));
    memory plain(memory::desc({kk, cc}, memory::data_type::f32, memory::dims{1, kk}), engine,
                 const_cast<float*>(w + first * k));
    dnnl::stream stream(engine);
    dnnl::reorder(plain, packed->weights).execute(stream, plain, packed->weights);
    stream.wait();
    return packed;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// c is the piece's first output column; output rows are the full width apart.
bool run_packed(const PackedWeight::Packed& p, std::size_t height_index, const float* a, float* c) {
  try {
    single_threaded();
    const auto& t = *p.tiles[height_index];
    auto& engine = cpu_engine();
    thread_local dnnl::stream stream(engine);
    // Kept per thread and grown as needed: a fresh buffer per tile costs page faults.
    thread_local std::vector<std::byte> scratch;
    if (scratch.size() < t.scratch_md.get_size() + 64) scratch.resize(t.scratch_md.get_size() + 64);
    dnnl::memory am(t.a_md, engine, const_cast<float*>(a));
    dnnl::memory cm(t.c_md, engine, c);
    dnnl::memory sm(t.scratch_md, engine, scratch.data());
    t.prim.execute(stream,
                   {{DNNL_ARG_SRC, am}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_DST, cm}, {DNNL_ARG_SCRATCHPAD, sm}});
    stream.wait();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A tile the primitives do not take as it is (another height, rows with gaps): copied into a
// contiguous block of the next height up, computed there, and copied out.
bool run_packed_staged(const PackedWeight::Packed& p, std::size_t rows, const float* a, std::size_t lda, float* c,
                       std::size_t ldc, std::size_t n, std::size_t first, std::size_t cols, std::size_t k) {
  std::size_t index = std::size(kTileHeights);
  for (std::size_t i = 0; i < std::size(kTileHeights); ++i)
    if (kTileHeights[i] >= rows) index = i;
  if (index == std::size(kTileHeights)) return false;
  const std::size_t height = kTileHeights[index];
  thread_local std::vector<float> sa, sc;
  if (sa.size() < height * k) sa.resize(height * k);
  if (sc.size() < height * n) sc.resize(height * n);
  for (std::size_t i = 0; i < rows; ++i) std::memcpy(sa.data() + i * k, a + i * lda, k * sizeof(float));
  std::fill(sa.begin() + static_cast<std::ptrdiff_t>(rows * k), sa.begin() + static_cast<std::ptrdiff_t>(height * k),
            0.0f);
  if (!run_packed(p, index, sa.data(), sc.data() + first)) return false;
  for (std::size_t i = 0; i < rows; ++i)
    std::memcpy(c + i * ldc + first, sc.data() + i * n + first, cols * sizeof(float));
  return true;
}

}  // namespace


namespace library {

bool available() { return true; }

void abt(std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda, const float* b,
         std::size_t ldb, float* c, std::size_t ldc, bool accumulate) {
  single_threaded();
  dnnl_sgemm('N', 'T', static_cast<dnnl_dim_t>(m), static_cast<dnnl_dim_t>(n), static_cast<dnnl_dim_t>(k), 1.0f, a,
             static_cast<dnnl_dim_t>(lda), b, static_cast<dnnl_dim_t>(ldb), accumulate ? 1.0f : 0.0f, c,
             static_cast<dnnl_dim_t>(ldc));
}

std::string instruction_set() {
  single_threaded();
  switch (dnnl::get_effective_cpu_isa()) {
    case dnnl::cpu_isa::sse41:
      return "sse41";
    case dnnl::cpu_isa::avx:
      return "avx";
    case dnnl::cpu_isa::avx2:
    case dnnl::cpu_isa::avx2_vnni:
      return "avx2";
    case dnnl::cpu_isa::avx512_core:
    case dnnl::cpu_isa::avx512_core_vnni:
    case dnnl::cpu_isa::avx512_core_bf16:
    case dnnl::cpu_isa::avx512_core_amx:
      return "avx512";
    default:
      return "other";
  }
}

std::shared_ptr<const PackedWeight::Packed> pack(const float* w, std::size_t n, std::size_t first, std::size_t cols,
                                                 std::size_t k, WeightArena* arena) {
  return pack_for_library(w, n, first, cols, k, arena);
}

bool run(const PackedWeight::Packed& packed, std::size_t rows, const float* a, std::size_t lda, float* c,
         std::size_t ldc, std::size_t n, std::size_t first, std::size_t cols, std::size_t k) {
  if (rows > kMaxRowTile) return false;
  const std::size_t* h = std::find(std::begin(kTileHeights), std::end(kTileHeights), rows);
  if (h != std::end(kTileHeights) && lda == k && ldc == n)
    return run_packed(packed, static_cast<std::size_t>(h - std::begin(kTileHeights)), a, c + first);
  return run_packed_staged(packed, rows, a, lda, c, ldc, n, first, cols, k);
}

}  // namespace library
}  // namespace marvolin::tensor
