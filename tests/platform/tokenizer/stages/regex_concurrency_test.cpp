/*
 * Searches one compiled pattern from eight threads at once and compares every result with the same
 * expected matches, to show that find_all keeps no state that concurrent callers could disturb.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/tokenizer/regex/regex.h"

namespace marvolin::tokenizer {
namespace {

TEST(RegexConcurrency, OneCompiledPatternSearchedFromManyThreads) {
  auto re = Regex::compile(R"(\p{L}+|\p{N}+)");
  ASSERT_TRUE(re);
  const std::string text = "alpha 12 beta 345 gamma 6789 delta";
  const std::vector<Match> expected{{0, 5}, {6, 8}, {9, 13}, {14, 17}, {18, 23}, {24, 28}, {29, 34}};
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; each thread writes only its own failures
    // slot, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 500; ++k) {
        std::vector<Match> out;
        re->find_all(text, out);
        if (out != expected) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace marvolin::tokenizer
