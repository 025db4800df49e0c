// Runs in a process of its own: it changes the environment, which must not race gRPC's threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "marvolin-infer/src/server/server.h"

namespace marvolin::infer {
namespace {

TEST(BoundConnectionReads, TurnsOffChunkedReadsAndKeepsTheOperatorsChoices) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "-tcp_read_chunks"},
      {"", "-tcp_read_chunks"},
      {"event_engine_client", "event_engine_client,-tcp_read_chunks"},
      // The operator decided about this experiment: either way, it stays as set.
      {"tcp_read_chunks", "tcp_read_chunks"},
      {"-tcp_read_chunks,monitoring_experiment", "-tcp_read_chunks,monitoring_experiment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.value_or("(unset)"));
    if (c.before)
      ::setenv("GRPC_EXPERIMENTS", c.before->c_str(), 1);
    else
      ::unsetenv("GRPC_EXPERIMENTS");
    bound_connection_reads();
    const char* now = std::getenv("GRPC_EXPERIMENTS");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), c.after);
  }
}

}  // namespace
}  // namespace marvolin::infer
