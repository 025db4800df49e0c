#pragma once
// The instruction-set paths a test checks: every one this machine runs, whichever the process
// itself computes with. Each test process writes once which paths ran and which were skipped
// and why, so that a green log says what it covered.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/tensor/kernels.h"

namespace marvolin::tensor::testing {

struct KernelPaths {
  std::vector<const Kernels*> vector;  // widest first
  const Kernels* scalar = nullptr;
  std::string skipped;                 // "avx512 (why); ..." or empty
};

inline const KernelPaths& kernel_paths() {
  static const KernelPaths paths = [] {
    KernelPaths p;
    std::string ran;
    for (Isa isa : {Isa::Avx512, Isa::Avx2, Isa::Scalar}) {
      auto k = kernels_named(isa_name(isa));
      if (!k) {
        p.skipped += std::string(p.skipped.empty() ? "" : "; ") + isa_name(isa) + " (" + k.error() + ")";
        continue;
      }
      ran += std::string(ran.empty() ? "" : ", ") + isa_name(isa);
      if (isa == Isa::Scalar)
        p.scalar = *k;
      else
        p.vector.push_back(*k);
    }
    const char* forced = std::getenv(kIsaVariable);
    std::printf("[ paths    ] ran: %s; skipped: %s; the process's own: %s\n", ran.c_str(),
                p.skipped.empty() ? "none" : p.skipped.c_str(),
                forced ? (std::string(forced) + " (forced by " + kIsaVariable + ")").c_str()
                       : isa_name(kernels().isa));
    std::fflush(stdout);
    return p;
  }();
  return paths;
}

// Every path, the vector ones first, scalar last.
inline std::vector<const Kernels*> all_kernel_paths() {
  std::vector<const Kernels*> out = kernel_paths().vector;
  out.push_back(kernel_paths().scalar);
  return out;
}

}  // namespace marvolin::tensor::testing

// Binds `var` to the vector paths this machine runs (each to be checked against the scalar
// one), or skips the test naming why there is none.
#define VECTOR_PATHS_OR_SKIP(var)                                                        \
  const auto& var = ::marvolin::tensor::testing::kernel_paths().vector;                  \
  if (var.empty()) GTEST_SKIP() << "no vector path runs here: " << ::marvolin::tensor::testing::kernel_paths().skipped
