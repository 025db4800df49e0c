#include "platform/parallel/compute_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace marvolin::parallel {
namespace {

// Every index runs exactly once and all have finished when parallel_for returns.
void expect_each_index_once(ComputePool& pool, std::size_t n) {
  std::vector<std::atomic<int>> hits(n);
  pool.parallel_for(n, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << n;
}

TEST(ComputePool, RunsEveryIndexOnce) {
  for (std::size_t workers : {0u, 1u, 3u}) {
    ComputePool pool(workers);
    EXPECT_EQ(pool.concurrency(), workers + 1);
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) expect_each_index_once(pool, n);
  }
}

TEST(ComputePool, ManyCallersAtOnce) {
  ComputePool pool(2);
  std::vector<std::thread> callers;
  std::atomic<std::size_t> total{0};
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&, c] {
      for (int rep = 0; rep < 50; ++rep) {
        const std::size_t n = 1 + static_cast<std::size_t>((c * 13 + rep) % 40);
        std::vector<int> seen(n, 0);  // each index is written by one thread only
        pool.parallel_for(n, [&](std::size_t i) { seen[i] += 1; });
        for (int s : seen) ASSERT_EQ(s, 1);
        total.fetch_add(n);
      }
    });
  for (auto& t : callers) t.join();
  // Every call of every caller ran: the sum of 1 + (c * 13 + rep) % 40 over all c and rep.
  EXPECT_EQ(total.load(), 6040u);
}

TEST(ComputePool, NestedCallsComplete) {
  ComputePool pool(2);
  std::vector<std::atomic<int>> hits(8 * 8);
  pool.parallel_for(8,
                    [&](std::size_t i) { pool.parallel_for(8, [&](std::size_t j) { hits[i * 8 + j].fetch_add(1); }); });
  for (auto& h : hits) EXPECT_EQ(h.load(), 1);
}

}  // namespace
}  // namespace marvolin::parallel
