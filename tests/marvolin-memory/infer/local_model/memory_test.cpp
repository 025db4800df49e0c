// A request of two million empty strings (about 4 MiB on the wire) must be answered without
// memory growing with the padded batch: the encoder sees bounded groups of real tokens.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "marvolin-memory/src/infer/local_model/embedder.h"
#include "tests/support/fixtures.h"

namespace marvolin::memory {
namespace {

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(LocalEmbedderMemory, TwoMillionEmptyStrings) {
  FIXTURE_OR_SKIP(dir, "models/tiny-embedder");
  auto e = LocalEmbedder::load(dir, "test/memory");
  ASSERT_TRUE(e.has_value()) << e.error();
  std::vector<EmbedInput> inputs(2'000'000, EmbedInput(""));
  const long before = peak_rss_kib();

  auto pending = (*e)->embed(inputs);
  auto outcome = pending->poll();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << outcome->error().display();
  const long extra_mib = (peak_rss_kib() - before) / 1024;

  const auto& vectors = **outcome;
  ASSERT_EQ(vectors.size(), inputs.size());
  for (const auto& v : vectors) ASSERT_EQ(v.values, vectors.front().values);
  EXPECT_LT(extra_mib, 1024) << "peak memory grew by " << extra_mib << " MiB";
  std::printf("peak memory growth: %ld MiB\n", extra_mib);
}

}  // namespace
}  // namespace marvolin::memory
