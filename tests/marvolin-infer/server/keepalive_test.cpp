// HTTP/2 keep-alive: a peer that stays silent and never answers a PING is dropped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/marvolin-infer/server/doubles.h"

namespace marvolin::testing {
namespace {

TEST(KeepAlive, SilentPeerIsPingedThenDropped) {
  if (std::system("/usr/bin/python3 -c 'import h2' 2>/dev/null") != 0) GTEST_SKIP() << "python3-h2 absent";
  auto state = std::make_shared<infer::InferState>();
  state->reranker.emplace(std::make_shared<FakeReranker>(), "cross/rr");
  TestServer server(state);
  std::string port = server.target().substr(server.target().rfind(':') + 1);
  std::string cmd = "/usr/bin/python3 " MARVOLIN_KEEPALIVE_PROBE " " + port;
  double ping_at = -1, closed_at = -1;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(f, "%lf %lf", &ping_at, &closed_at) != 2) ping_at = closed_at = -1;
    ::pclose(f);
  }
  // PING after 15 s of silence, closed 10 s later when it is not acknowledged.
  EXPECT_NEAR(ping_at, 15.0, 2.0);
  EXPECT_NEAR(closed_at, 25.0, 3.0);
}

}  // namespace
}  // namespace marvolin::testing
