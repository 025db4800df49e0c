// The registry under concurrent recording and scraping, and the HTTP listener's answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "marvolin-infer/src/metrics/http_endpoint.h"
#include "marvolin-infer/src/metrics/metrics.h"

namespace marvolin::infer::metrics {
namespace {

using namespace std::chrono_literals;

// The value of the one sample line starting with `series` followed by a space, or -1.
double sample(const std::string& text, const std::string& series) {
  // The line feed pins the match to the start of a line, and the trailing space stops a series
  // from matching a longer name that begins with it.
  const std::string key = "\n" + series + " ";
  const auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size()));
}

// Sends one request over a fresh loopback connection and returns the raw reply, headers included.
// Reading goes on until the peer closes, so requests need "Connection: close" or this could wait
// on a connection kept open. A failed connect or short send gives an empty string.
std::string http(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

TEST(Metrics, CountsStayConsistentWhileScraped) {
  set_model({Kind::Embed, "org/emb", 32});
  constexpr int kThreads = 4, kCalls = 2000;
  std::atomic<bool> done{false};
  std::vector<std::string> scrapes;
  // Only this thread touches scrapes until it is joined, so the vector needs no lock.
  std::thread scraper([&] {
    while (!done.load()) scrapes.push_back(render());
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        call_started(Method::Embed);
        stages::Totals totals;
        totals.tokens = 3;
        totals.time[static_cast<std::size_t>(stages::Stage::Forward)] = 2ms;
        work_done(Kind::Embed, 2, totals);
        // Odd i ends with code 0 (OK) and even i with 3 (INVALID_ARGUMENT), so the 2000 calls per
        // thread split evenly: 4000 of each over four threads.
        call_finished(Method::Embed, i % 2 ? 0 : 3, 1ms);
      }
    });
  // Callers are joined first, then the scraper is stopped and joined; the final render therefore
  // holds all 8000 calls.
  for (auto& c : callers) c.join();
  done = true;
  scraper.join();
  scrapes.push_back(render());

  // Every scrape, even one taken mid-way, is a consistent histogram: cumulative buckets never
  // fall and the count equals the +Inf bucket.
  const std::regex bucket(R"re(marvolin_request_duration_seconds_bucket\{method="Embed",le="([^"]+)"\} (\d+))re");
  for (const auto& s : scrapes) {
    // Buckets are read in text order, so this ends up as the final bucket's count. A scrape
    // lacking the count line would read as -1 and fail, so the series has to be there even before
    // the first call is recorded.
    double last = 0;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), bucket); it != std::sregex_iterator(); ++it) {
      const double v = std::stod((*it)[2]);
      EXPECT_GE(v, last);
      last = v;
    }
    EXPECT_EQ(sample(s, "marvolin_request_duration_seconds_count{method=\"Embed\"}"), last);
  }
  const std::string& end = scrapes.back();
  // 4 x 2000 = 8000 calls, each with 2 texts and 3 tokens, so the totals below come to 16000 texts
  // and 24000 tokens.
  const double total = kThreads * kCalls;
  EXPECT_EQ(sample(end, "marvolin_requests_total{method=\"Embed\",code=\"OK\"}"), total / 2);
  EXPECT_EQ(sample(end, "marvolin_requests_total{method=\"Embed\",code=\"INVALID_ARGUMENT\"}"), total / 2);
  EXPECT_EQ(sample(end, "marvolin_calls_in_flight"), 0);
  // 1 ms falls in the 1 ms bucket, not below it.
  EXPECT_EQ(sample(end, "marvolin_request_duration_seconds_bucket{method=\"Embed\",le=\"0.0005\"}"), 0);
  EXPECT_EQ(sample(end, "marvolin_request_duration_seconds_bucket{method=\"Embed\",le=\"0.001\"}"), total);
  EXPECT_NEAR(sample(end, "marvolin_request_duration_seconds_sum{method=\"Embed\"}"), total * 0.001, 1e-9);
  // The recorded 2 ms of forward time lies above the 1 ms bound and within 2.5 ms; buckets being
  // cumulative, the second one holds every call.
  EXPECT_EQ(sample(end, "marvolin_forward_seconds_bucket{kind=\"embed\",le=\"0.001\"}"), 0);
  EXPECT_EQ(sample(end, "marvolin_forward_seconds_bucket{kind=\"embed\",le=\"0.0025\"}"), total);
  EXPECT_EQ(sample(end, "marvolin_texts_total{model=\"org/emb\",kind=\"embed\"}"), 2 * total);
  EXPECT_EQ(sample(end, "marvolin_tokens_total{model=\"org/emb\",kind=\"embed\"}"), 3 * total);
  EXPECT_EQ(sample(end, "marvolin_model_info{role=\"embedder\",repo=\"org/emb\",dim=\"32\"}"), 1);
}

TEST(Metrics, GaugeCallbacksAreReadAtEachScrape) {
  std::atomic<int> v{5};
  add_gauge("test_budget_bytes", "A test gauge.", [&]() -> std::optional<double> { return v.load(); });
  add_gauge("test_absent", "Left out while unknown.", []() -> std::optional<double> { return std::nullopt; });
  EXPECT_EQ(sample(render(), "test_budget_bytes"), 5);
  // Changing the value between scrapes shows that the callback is run again and no earlier reading
  // is reused.
  v = 7;
  const std::string text = render();
  EXPECT_EQ(sample(text, "test_budget_bytes"), 7);
  EXPECT_NE(text.find("# TYPE test_absent gauge\n"), std::string::npos);
  // An empty optional drops the sample line while the TYPE line stays; -1 is the helper's answer
  // for a missing series.
  EXPECT_EQ(sample(text, "test_absent"), -1);
}

TEST(Metrics, HttpListenerServesOnlyMetrics) {
  // Port 0 lets the OS pick a free port, which port() then reports, so the test does not depend on
  // a fixed one.
  auto endpoint = HttpEndpoint::start(*cli::SocketAddress::parse("127.0.0.1:0"), [] { return std::string("x 1\n"); });
  ASSERT_TRUE(endpoint) << endpoint.error();
  const std::uint16_t port = (*endpoint)->port();
  ASSERT_NE(port, 0);

  const std::string ok = http(port, "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\nx 1\n")) << ok;
  // The path must match exactly, case and trailing slash included; the last entry differs only in
  // its query and is still served.
  for (const char* path : {"/", "/metrics/", "/metrics2", "/Metrics", "/metrics?x=%00"}) {
    SCOPED_TRACE(path);
    const std::string r = http(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    // The query string is not part of the path: /metrics?x=... is still /metrics.
    EXPECT_TRUE(r.starts_with(std::string_view(path).starts_with("/metrics?") ? "HTTP/1.1 200" : "HTTP/1.1 404")) << r;
  }
  const std::string post = http(port, "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_TRUE(post.starts_with("HTTP/1.1 405")) << "[" << post << "]";

  // The port is taken now: a second listener on it fails with the bind error text.
  auto again = HttpEndpoint::start(*cli::SocketAddress::parse("127.0.0.1:" + std::to_string(port)), [] { return std::string(); });
  // The first endpoint is still in scope and holds the port, which is what makes the second start
  // fail.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "transport error");
}

}  // namespace
}  // namespace marvolin::infer::metrics
