// Many threads encoding large batches on one tokenizer at once get the single-threaded result.
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "platform/tokenizer/tokenizer.h"

namespace marvolin::tokenizer {
namespace {

TEST(Concurrency, ParallelCallsMatchSequentialResults) {
  FIXTURE_OR_SKIP(path, "tokenizers/gte-small/tokenizer.json");
  auto t = Tokenizer::from_file(path);
  ASSERT_TRUE(t.has_value()) << t.error();
  std::vector<std::string> texts;
  for (int i = 0; i < 120; ++i) {
    std::string s;
    // Text i has i % 40 + 1 words, so the batch mixes lengths from 1 to 40; text 41 holds Word41
    // and Word48.
    for (int w = 0; w <= i % 40; ++w) s += "Word" + std::to_string(w * 7 + i) + " naïve, ";
    texts.push_back(s);
  }
  auto expected = t->encode_batch(texts);
  ASSERT_TRUE(expected.has_value());

  std::vector<std::thread> threads;
  // One slot per thread, so counting needs no lock. The threads only read texts and expected.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 3; ++round) {
        auto got = t->encode_batch(texts);
        if (!got || got->ids != expected->ids || got->offsets != expected->offsets) ++mismatches[k];
      }
    });
  }
  // All threads must finish before the counters are read, and before the locals they capture by
  // reference go away.
  for (auto& th : threads) th.join();
  for (int k = 0; k < 4; ++k) EXPECT_EQ(mismatches[k], 0) << "thread " << k;
}

}  // namespace
}  // namespace marvolin::tokenizer
