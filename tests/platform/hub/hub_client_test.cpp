/*
 * Drives the Hub client over real HTTP against the two fake servers, with a temporary cache for
 * each fixture test. A get() asks the hub, follows redirects to the storage host for .safetensors
 * files, and leaves the content under blobs with a link in the commit's snapshot. Tests bend the
 * servers' answers with overrides and then check the result or error text, the tree on disk and
 * the requests the servers recorded. An override stays in force until it is replaced, so tests
 * that loop over cases set the ones they use anew in each round. The last two tests check client
 * settings and need no server.
 */
#include "platform/hub/hub_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/platform/hub/fake_hub.h"
#include "tests/platform/hub/test_tree.h"

namespace fs = std::filesystem;
using marvolin::hub::Client;
using marvolin::hub::ClientConfig;
using marvolin::testing::FakeHub;
using marvolin::testing::FakeRequest;
using marvolin::testing::FakeResponse;
using marvolin::testing::git_blob_id;
using marvolin::testing::sha256_hex;
using marvolin::testing::list_tree;
using marvolin::testing::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// 40 hex digits, the form the client accepts as a commit id; the refusal tests below derive bad
// ids from it.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kConfig = R"({"model_type":"bert"})";
const std::string kTokenizer = R"({"version":"1.0"})";
// Far longer than the 1000 bytes after which tests cut a download, so a cut leaves a real
// remainder. The uniform filler means that a single 'X' anywhere changes the digest but not the
// size.
const std::string kWeights(200000, 'w');
const std::string kNested = "nested content";

// Member order matters: cache is built from tmp, and repo_dir from cache. GoogleTest creates a new
// fixture for each test, so neither cached files nor overrides pass from one test to the next.
class HubClientTest : public ::testing::Test {
 protected:
  // Covers both routes and both link depths: small files answered by the hub itself, one file
  // redirected to storage, and one two directories down.
  void SetUp() override {
    hub.add_repo("org/model", {kCommit,
                               {{"config.json", kConfig},
                                {"tokenizer.json", kTokenizer},
                                {"model.safetensors", kWeights},
                                {"sub/dir/extra.txt", kNested}}});
  }

  // Each call builds a new client on the same cache directory, so what a second client finds comes
  // from disk and not from the first one's memory. A build failure throws because the fatal ASSERT
  // macros cannot be used in a function that returns a value.
  Client client(std::optional<std::string> token = std::nullopt, long stall_timeout_s = 5) {
    ClientConfig c;
    c.endpoint = hub.endpoint();
    c.cache_dir = cache;
    c.token = std::move(token);
    c.connect_timeout_s = 5;
    c.stall_timeout_s = stall_timeout_s;
    auto built = Client::build(std::move(c));
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }

  std::string resolve_url(const std::string& file) const { return hub.endpoint() + "/org/model/resolve/main/" + file; }

  FakeHub hub;
  marvolin::testing::TempDir tmp;
  fs::path cache = tmp.path() / "models";
  // The slash of the repository id becomes "--", which keeps each repository in a single
  // directory.
  fs::path repo_dir = cache / "models--org--model";
};

TEST_F(HubClientTest, FirstFetchWritesTheCacheLayout) {
  auto c = client();
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors", "sub/dir/extra.txt"}) {
    auto p = c.get("org/model", "main", f);
    ASSERT_TRUE(p) << p.error();
    // Asked for by branch, the returned path still names the commit the hub reported.
    EXPECT_EQ(*p, repo_dir / "snapshots" / kCommit / f);
  }
  const std::string cfg = git_blob_id(kConfig), tok = git_blob_id(kTokenizer);
  const std::string weights = sha256_hex(kWeights), nested = git_blob_id(kNested);
  // The full expected listing, so any further entry that list_tree() reports fails the test. Links
  // are relative and climb one level for each directory: config.json needs two steps to reach the
  // repository directory, sub/dir/extra.txt needs four, for dir, sub, the commit and snapshots.
  std::vector<std::string> expected = {
      "blobs/",
      "blobs/" + cfg,
      "blobs/" + tok,
      "blobs/" + weights,
      "blobs/" + nested,
      "refs/",
      "refs/main",
      "snapshots/",
      "snapshots/" + kCommit + "/",
      "snapshots/" + kCommit + "/config.json -> ../../blobs/" + cfg,
      "snapshots/" + kCommit + "/model.safetensors -> ../../blobs/" + weights,
      "snapshots/" + kCommit + "/sub/",
      "snapshots/" + kCommit + "/sub/dir/",
      "snapshots/" + kCommit + "/sub/dir/extra.txt -> ../../../../blobs/" + nested,
      "snapshots/" + kCommit + "/tokenizer.json -> ../../blobs/" + tok,
  };
  // The blob names are digests, so their order is not apparent from the list above; sorting puts
  // them in the order the comparison needs.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_tree(repo_dir), expected);
  EXPECT_EQ(read_file(repo_dir / "refs/main"), kCommit);
  EXPECT_EQ(read_file(repo_dir / "snapshots" / kCommit / "model.safetensors"), kWeights);
  EXPECT_EQ(read_file(repo_dir / "snapshots" / kCommit / "sub/dir/extra.txt"), kNested);
  EXPECT_EQ(read_file(repo_dir / "snapshots" / kCommit / "config.json"), kConfig);
}

TEST_F(HubClientTest, FilesAlreadyInTheSnapshotCostNoRequest) {
  auto c = client();
  for (const char* f : {"config.json", "model.safetensors"}) ASSERT_TRUE(c.get("org/model", "main", f));
  // Forgets the requests of the filling phase, so the zero expected at the end covers the cached
  // lookups alone.
  hub.clear_requests();
  // By branch (through refs/main) and by commit id (the snapshot directly), with a fresh client.
  auto again = client();
  for (const std::string& rev : {std::string("main"), kCommit}) {
    for (const char* f : {"config.json", "model.safetensors"}) {
      auto p = again.model("org/model", rev).get(f);
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, repo_dir / "snapshots" / kCommit / f);
    }
  }
  EXPECT_EQ(hub.request_count(), 0u);
}

TEST_F(HubClientTest, BrokenSnapshotLinkIsFetchedAgain) {
  auto c = client();
  ASSERT_TRUE(c.get("org/model", "main", "config.json"));
  // Leaves the snapshot link in place but pointing at nothing. The client must look at the link's
  // target, or it would return a path that cannot be opened.
  fs::remove(repo_dir / "blobs" / git_blob_id(kConfig));
  hub.clear_requests();
  auto p = c.get("org/model", "main", "config.json");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(read_file(*p), kConfig);
  EXPECT_EQ(hub.hub_requests().size(), 2u);  // HEAD + GET
}

TEST_F(HubClientTest, TokenGoesToTheHubOnlyAndNeverIntoErrors) {
  hub.require_token("hf_s3cret");
  auto c = client("hf_s3cret");
  ASSERT_TRUE(c.get("org/model", "main", "config.json"));
  auto weights = c.get("org/model", "main", "model.safetensors");
  ASSERT_TRUE(weights) << weights.error();
  for (const auto& r : hub.hub_requests()) EXPECT_EQ(r.header("authorization"), "Bearer hf_s3cret") << r.target;
  // Without this check the loop below would pass even if storage had never been asked.
  ASSERT_FALSE(hub.storage_requests().empty());
  for (const auto& r : hub.storage_requests()) EXPECT_EQ(r.header("authorization"), "") << r.target;

  // Asks for tokenizer.json because it has not been fetched yet. config.json is already in the
  // cache and would be returned without a request, so the wrong token would go unnoticed.
  auto wrong = client("hf_wr0ng");
  auto refused = wrong.get("org/model", "main", "tokenizer.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "HTTP 401 for " + resolve_url("tokenizer.json") + ": \"Invalid credentials in Authorization header\"");
  auto missing = client("hf_s3cret").get("org/model", "main", "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("HTTP 404"));
  for (const auto& text : {refused.error(), missing.error()}) {
    EXPECT_THAT(text, Not(HasSubstr("hf_wr0ng")));
    EXPECT_THAT(text, Not(HasSubstr("hf_s3cret")));
  }
}

// Binds to a port the kernel picks, reads its number and closes the socket again. Since listen()
// is never called on it, a connection to that port is expected to be refused at once.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(HubClientTest, FailuresNameTheStatusAndTheUrl) {
  const std::string blob_url = hub.storage_url() + "/blobs/" + sha256_hex(kWeights);
  struct Case {
    const char* name;
    std::string repo, file;
    FakeHub::Override hub_override, storage_override;
    std::string expected;
  };
  // Answers each request with a bare status, without headers or body, so the expected error has no
  // quoted server message after the URL.
  auto status = [](int code) {
    return [code](const FakeRequest&) -> std::optional<FakeResponse> {
      FakeResponse r;
      r.status = code;
      return r;
    };
  };
  // The answer of `base` with its Location (added if absent) pointing at `to`.
  auto redirect = [](std::function<std::optional<FakeResponse>(const FakeRequest&)> base, std::string to) {
    return [base, to](const FakeRequest& r) -> std::optional<FakeResponse> {
      // base must return a response: the result is dereferenced unchecked, so an override that may
      // give nothing cannot be passed here.
      FakeResponse resp = *base(r);
      bool replaced = false;
      for (auto& [k, v] : resp.headers)
        if (k == "Location") v = to, replaced = true;
      if (!replaced) resp.headers.emplace_back("Location", to);
      return resp;
    };
  };
  // The expected text names the URL that gave the bad answer: the resolve URL for the hub, the
  // blob URL for storage. The fake's 404 answers carry a message, which is quoted; status() sends
  // none. Redirects to file and ftp are refused by scheme, while those leading back to the same
  // place must end at a limit instead of looping.
  const std::vector<Case> cases = {
      {"missing file", "org/model", "absent.json", nullptr, nullptr,
       "HTTP 404 for " + resolve_url("absent.json") + ": \"Entry not found\""},
      {"missing repository", "org/other", "config.json", nullptr, nullptr,
       "HTTP 404 for " + hub.endpoint() + "/org/other/resolve/main/config.json: \"Repository not found\""},
      {"server error", "org/model", "config.json", status(500), nullptr, "HTTP 500 for " + resolve_url("config.json")},
      // The signed storage URL is shown without its query.
      {"storage refuses", "org/model", "model.safetensors", nullptr, status(403), "HTTP 403 for " + blob_url},
      {"hub redirects the download to a file URL", "org/model", "model.safetensors",
       redirect([this](const FakeRequest& r) { return hub.answer_hub(r); }, "file:///etc/passwd"), nullptr,
       "refused redirect from " + resolve_url("model.safetensors") + " to \"file:///etc/passwd\""},
      {"storage redirects to another scheme", "org/model", "model.safetensors", nullptr,
       redirect(status(302), "ftp://127.0.0.1/blob"),
       "refused redirect from " + blob_url + " to \"ftp://127.0.0.1/blob\""},
      {"hub redirects to itself", "org/model", "config.json",
       redirect(status(307), "/org/model/resolve/main/config.json"), nullptr,
       "too many redirects for " + resolve_url("config.json")},
      {"storage redirects to itself", "org/model", "model.safetensors", nullptr,
       redirect(status(302), hub.storage_url() + "/blobs/" + sha256_hex(kWeights) + "?signature=again"),
       "too many redirects for " + blob_url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.set_override(c.hub_override);
    hub.set_storage_override(c.storage_override);
    // The cases share one cache directory. That works because each of them fails before its file
    // reaches a snapshot, so a later case for the same file still has to go to the network.
    auto p = client().get(c.repo, "main", c.file);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.expected);
  }

  ClientConfig cfg;
  // A well-formed endpoint, so build() succeeds and the failure shows up at the first request.
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
  cfg.cache_dir = cache;
  auto offline = Client::build(cfg);
  ASSERT_TRUE(offline);
  auto p = offline->get("org/model", "main", "config.json");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error(), HasSubstr("request to " + cfg.endpoint + "/org/model/resolve/main/config.json failed: "));
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_THAT(p.error(), HasSubstr("onnect"));  // curl's own words
}

// A server that stops sending, before its answer or in the middle of the body, ends the
// request after the stall time instead of hanging the start-up.
TEST_F(HubClientTest, SilentServerTimesOut) {
  struct Case {
    const char* name;
    std::string file;
    FakeHub::Override hub_override, storage_override;
    std::string expected_start;
  };
  // One connection at a time: the silent hub comes last, as it keeps sleeping after the client
  // has given up.
  const std::vector<Case> cases = {
      {"stalled after the headers", "model.safetensors", nullptr,
       [this](const FakeRequest& r) -> std::optional<FakeResponse> {
         // Starts from the normal answer, so the client sees good headers and 1000 body bytes
         // before the silence. The error must therefore speak of the download and not of the
         // request.
         FakeResponse resp = hub.answer_storage(r);
         resp.cut_after = 1000;
         resp.stall = true;
         return resp;
       },
       "download of " + hub.storage_url() + "/blobs/" + sha256_hex(kWeights) + " failed: "},
      {"silent before answering", "config.json",
       [](const FakeRequest&) -> std::optional<FakeResponse> {
         // Longer than the 1 s stall time given to the client below, so the client gives up first.
         // The normal answer that follows comes too late.
         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
         return std::nullopt;
       },
       nullptr, "request to " + resolve_url("config.json") + " failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.set_override(c.hub_override);
    hub.set_storage_override(c.storage_override);
    // One second instead of the default five keeps the test short while staying below the 2.5 s
    // sleep.
    auto p = client(std::nullopt, 1).get("org/model", "main", c.file);
    ASSERT_FALSE(p);
    // rfind() from position 0 tests for a prefix; the reason that follows it is not pinned down.
    EXPECT_EQ(p.error().rfind(c.expected_start, 0), 0u) << p.error();
  }
}

TEST_F(HubClientTest, HostileIdsFromTheNetworkAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string commit;  // empty: keep the real one
    std::string etag;    // empty: keep the real one
    std::string expected;
  };
  // Several ids break a single rule each. Forty 'z' have the right length but are not hex, kCommit
  // + "0" has 41 digits, and the slash replaces one digit without changing the length. Among the
  // ETags, 39 + 1 and 30 + 1 + 33 characters hit the accepted lengths 40 and 64 with one wrong
  // character, while 32 hex digits match neither length.
  const std::vector<Case> cases = {
      {"../../x", "", "refused commit id \"../../x\""},
      {"/tmp/x", "", "refused commit id"},
      {std::string(40, 'z'), "", "refused commit id"},
      {kCommit + "0", "", "refused commit id"},
      {kCommit.substr(0, 20) + "/" + kCommit.substr(21), "", "refused commit id"},
      {"", "\"../../../evil\"", "refused ETag \"../../../evil\""},
      {"", "W/\"../x\"", "refused ETag"},
      {"", std::string(39, 'a') + "/", "refused ETag"},
      {"", std::string(32, 'a'), "refused ETag"},
      {"", std::string(30, 'a') + " " + std::string(33, 'a'), "refused ETag"},
  };
  for (const char* file : {"config.json", "model.safetensors"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + " commit=" + c.commit + " etag=" + c.etag);
      hub.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
        FakeResponse resp = hub.answer_hub(r);
        for (auto& [k, v] : resp.headers) {
          if (k == "X-Repo-Commit" && !c.commit.empty()) v = c.commit;
          // Both names are replaced, because a small file is identified by ETag and a redirected
          // one by X-Linked-Etag.
          if ((k == "ETag" || k == "X-Linked-Etag") && !c.etag.empty()) v = c.etag;
        }
        return resp;
      });
      auto p = client().get("org/model", "main", file);
      ASSERT_FALSE(p);
      EXPECT_THAT(p.error(), HasSubstr(c.expected));
      // Lists the whole temporary directory, not just the repository's, since an id with ".."
      // could lead to a place outside it. Even the cache directory must not have been created.
      EXPECT_EQ(list_tree(tmp.path()), std::vector<std::string>{});
    }
  }
  // The table uses an empty string for "keep the real one", so a header that is absent altogether
  // needs its own round.
  hub.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    FakeResponse resp = hub.answer_hub(r);
    std::erase_if(resp.headers, [](const auto& h) { return h.first == "X-Repo-Commit"; });
    return resp;
  });
  auto p = client().get("org/model", "main", "config.json");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error(), HasSubstr("no commit id"));
}

TEST_F(HubClientTest, InvalidNamesAreRefusedBeforeAnyRequest) {
  struct Case {
    std::string repo, revision, file, expected;
  };
  // Each of the three names is tried on its own with the other two valid, so the error must blame
  // the right one. The quoted name is escaped: a backslash appears doubled and a newline as \x0a,
  // which keeps the message on one line.
  const std::vector<Case> cases = {
      {"../evil", "main", "config.json", "invalid repository id \"../evil\": contains a '.' or '..' part"},
      {"org/../../evil", "main", "config.json", "invalid repository id"},
      {"/abs/path", "main", "config.json", "invalid repository id \"/abs/path\": an absolute path"},
      {"org\\model", "main", "config.json", "invalid repository id \"org\\\\model\": contains a backslash"},
      {"org//model", "main", "config.json", "contains an empty part"},
      {"org/model/", "main", "config.json", "contains an empty part"},
      {"", "main", "config.json", "invalid repository id \"\": empty"},
      {"org/model", "..", "config.json", "invalid revision"},
      {"org/model", "", "config.json", "invalid revision"},
      {"org/model", "main", "../../../etc/passwd", "invalid file name"},
      {"org/model", "main", "/etc/passwd", "invalid file name"},
      {"org/model", "main", "a\nb", "invalid file name \"a\\x0ab\": contains a control character"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.repo + " " + k.revision + " " + k.file);
    auto p = c.get(k.repo, k.revision, k.file);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error(), HasSubstr(k.expected));
  }
  // Counted over all the cases, as they share one client and the requests are not cleared in
  // between.
  EXPECT_EQ(hub.request_count(), 0u);
  EXPECT_EQ(list_tree(tmp.path()), std::vector<std::string>{});
}

TEST_F(HubClientTest, InterruptedDownloadIsResumed) {
  // An unfinished download lies next to the blobs under its final name plus ".incomplete", which
  // lets a later client find it by digest.
  const fs::path partial = repo_dir / "blobs" / (sha256_hex(kWeights) + ".incomplete");
  struct Case {
    const char* name;
    bool honours_range;
    bool refuses_range;  // answers the resumed request with 416
    std::vector<std::string> ranges;  // the storage requests' Range headers, in order
  };
  // An empty string is a request without Range. The first attempt asks for everything, the second
  // for what follows the 1000 bytes on disk, and after a 416 a third request asks for everything
  // again.
  const std::vector<Case> cases = {
      {"server honours Range", true, false, {"", "bytes=1000-"}},
      {"server ignores Range", false, false, {"", "bytes=1000-"}},
      {"server cannot resume (416): start over", true, true, {"", "bytes=1000-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty cache; the file finished by the previous one would be returned
    // without a download.
    fs::remove_all(cache);
    hub.clear_requests();
    int calls = 0;
    hub.set_storage_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
      FakeRequest plain = r;
      // Without the header the fake answers 200 with the full content. The client must then start
      // the file over: appending would give 1000 + 200000 = 201000 bytes.
      if (!c.honours_range) plain.headers.erase("range");
      // Refuses requests with a Range alone, so the restart without one gets the normal answer.
      if (c.refuses_range && !r.header("range").empty()) {
        FakeResponse refused;
        refused.status = 416;
        return refused;
      }
      FakeResponse resp = hub.answer_storage(plain);
      // The first answer alone is cut. Its headers still announce 200000 bytes, so the client can
      // tell that the body is short.
      if (calls++ == 0) resp.cut_after = 1000;  // the connection drops mid-body
      return resp;
    });
    auto first = client().get("org/model", "main", "model.safetensors");
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error(), HasSubstr("download of " + hub.storage_url() + "/blobs/"));
    EXPECT_THAT(first.error(), Not(HasSubstr("signature")));
    // The received bytes must survive the failure, as the next attempt resumes from this size.
    EXPECT_EQ(fs::file_size(partial), 1000u);

    auto second = client().get("org/model", "main", "model.safetensors");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_file(*second), kWeights);
    // Once the blob is complete the partial file must be gone, or a later fetch could try to
    // resume it.
    EXPECT_FALSE(fs::exists(partial));
    std::vector<std::string> ranges;
    for (const auto& r : hub.storage_requests()) ranges.push_back(r.header("range"));
    EXPECT_EQ(ranges, c.ranges);
  }
}

TEST_F(HubClientTest, WrongSizeIsRefusedAndNotKept) {
  hub.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    FakeResponse resp = hub.answer_hub(r);
    for (auto& [k, v] : resp.headers) {
      // The hub now promises 200005 bytes while storage sends a complete answer of 200000. The
      // transfer itself succeeds, so the mismatch shows up when the received size is compared with
      // the hub's figure.
      if (k == "X-Linked-Size") v = std::to_string(kWeights.size() + 5);
    }
    return resp;
  });
  auto p = client().get("org/model", "main", "model.safetensors");
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error(), HasSubstr("size mismatch for " + hub.storage_url() + "/blobs/"));
  EXPECT_THAT(p.error(), HasSubstr("expected " + std::to_string(kWeights.size() + 5) + " bytes, received " +
                                   std::to_string(kWeights.size())));
  // Neither a blob nor a partial file may stay. A partial file would make the next fetch resume
  // content that has already been refused.
  EXPECT_EQ(list_tree(repo_dir / "blobs"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(repo_dir / "snapshots" / kCommit / "model.safetensors"));
}

TEST_F(HubClientTest, ContentNotMatchingItsEtagIsRefusedAndNotKept) {
  // Same size as the real content, so only the digest can tell.
  const std::string bad_config = std::string(kConfig.size(), 'x');
  std::string bad_weights = kWeights;
  // Changes one byte in the middle, so a check of the size or of the two ends would not notice.
  bad_weights[kWeights.size() / 2] = 'X';
  const std::string weights_url = hub.storage_url() + "/blobs/" + sha256_hex(kWeights);
  struct Case {
    const char* name;
    std::string file;
    FakeHub::Override hub_override, storage_override;
    std::string expected;
  };
  auto serving = [](std::string body) {
    return [body](const FakeRequest& r) -> std::optional<FakeResponse> {
      // HEAD keeps its normal answer and thus the true ETag; the swapped body goes out on GET. The
      // client is left with a good digest and content that does not match it.
      if (r.method != "GET") return std::nullopt;
      return marvolin::testing::content_answer(r, body);
    };
  };
  const std::vector<Case> cases = {
      {"large file, sha256", "model.safetensors", nullptr, serving(bad_weights),
       "checksum mismatch for model.safetensors from " + weights_url + ": expected sha256 " + sha256_hex(kWeights) +
           ", got " + sha256_hex(bad_weights)},
      {"small file, git blob id", "config.json", serving(bad_config), nullptr,
       "checksum mismatch for config.json from " + resolve_url("config.json") + ": expected git blob sha1 " +
           git_blob_id(kConfig) + ", got " + git_blob_id(bad_config)},
  };
  // Requiring a token makes each request to the hub carry one, which gives the check that the
  // error text does not contain it something to catch.
  hub.require_token("hf_s3cret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    hub.set_override(c.hub_override);
    hub.set_storage_override(c.storage_override);
    auto p = client("hf_s3cret").get("org/model", "main", c.file);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.expected);
    EXPECT_THAT(p.error(), Not(HasSubstr("hf_s3cret")));
    // Both directories must be empty: a blob left here would be taken for good content by its
    // name, and a snapshot link would let later calls skip the download.
    EXPECT_EQ(list_tree(repo_dir / "blobs"), std::vector<std::string>{});
    EXPECT_EQ(list_tree(repo_dir / "snapshots"), std::vector<std::string>{});

    // Nothing of the refused content stays to be resumed: the next fetch gets the real file.
    hub.set_override(nullptr);
    hub.set_storage_override(nullptr);
    auto again = client("hf_s3cret").get("org/model", "main", c.file);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_file(*again), c.file == "config.json" ? kConfig : kWeights);
  }
}

TEST_F(HubClientTest, ResumedDownloadIsVerifiedFromItsFirstByte) {
  // The error is expected to name this digest, and the partial file is named by it too, so the
  // next attempt finds the same file whatever was done to its bytes.
  const std::string sha = sha256_hex(kWeights);
  const fs::path partial = repo_dir / "blobs" / (sha + ".incomplete");
  struct Case {
    const char* name;
    // Applied to what the first, interrupted attempt left behind.
    std::function<void(const fs::path&)> damage_partial;
    // The bytes on disk are good in this case, so the damage comes from the second answer.
    bool corrupt_rest;       // the resumed answer carries wrong bytes
    size_t storage_requests; // for both attempts together
  };
  auto flip_byte = [](const fs::path& p) {
    // Opening for both reading and writing keeps the existing content; writing alone would
    // truncate the file. Byte 10 lies within the 1000 bytes on disk and the size does not change,
    // so the client still resumes at 1000.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10);
    f.put('X');
  };
  auto complete_but_wrong = [&](const fs::path& p) {
    // All 200000 bytes are present, so nothing is left to ask for and the client goes straight to
    // the digest. That is why this case expects a single storage request, the interrupted one.
    std::string wrong = kWeights;
    wrong[0] = 'X';
    marvolin::testing::write_file(p, wrong);
  };
  const std::vector<Case> cases = {
      {"part on disk damaged before resuming", flip_byte, false, 2},
      {"rest from the server wrong", nullptr, true, 2},
      {"left complete in size but wrong, no request needed", complete_but_wrong, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    hub.clear_requests();
    int calls = 0;
    hub.set_storage_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
      if (calls++ == 0) {
        FakeResponse resp = hub.answer_storage(r);
        resp.cut_after = 1000;  // the connection drops mid-body
        return resp;
      }
      if (!c.corrupt_rest) return std::nullopt;
      std::string wrong = kWeights;
      // The last byte lies beyond the first 1000, so it arrives with the resumed part.
      // content_answer() honours the Range, so the client receives just the 199000 bytes it lacks.
      wrong[kWeights.size() - 1] = 'X';
      return marvolin::testing::content_answer(r, wrong);
    });
    ASSERT_FALSE(client().get("org/model", "main", "model.safetensors"));
    // Makes sure the damage below meets a real partial file; otherwise the second attempt would be
    // a plain download and prove nothing about resuming.
    ASSERT_EQ(fs::file_size(partial), 1000u);
    if (c.damage_partial) c.damage_partial(partial);

    auto resumed = client().get("org/model", "main", "model.safetensors");
    ASSERT_FALSE(resumed);
    // The digest received is left open, because it depends on which byte was damaged.
    EXPECT_THAT(resumed.error(), HasSubstr("checksum mismatch for model.safetensors from " + hub.storage_url() +
                                           "/blobs/" + sha + ": expected sha256 " + sha + ", got "));
    EXPECT_EQ(hub.storage_requests().size(), c.storage_requests);
    if (c.storage_requests == 2) {
      EXPECT_EQ(hub.storage_requests()[1].header("range"), "bytes=1000-");
    }
    EXPECT_EQ(list_tree(repo_dir / "blobs"), std::vector<std::string>{});
    EXPECT_EQ(list_tree(repo_dir / "snapshots"), std::vector<std::string>{});
  }
}

TEST_F(HubClientTest, RelativeRedirectOfARenamedRepositoryIsFollowed) {
  hub.set_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    const std::string old_prefix = "/old/name/";
    // A target under the new name falls through to the normal answer, which ends the chain after
    // one redirect.
    if (r.target.rfind(old_prefix, 0) != 0) return std::nullopt;
    FakeResponse resp;
    resp.status = 307;
    // The Location has no scheme or host, so the client must resolve it against the URL it asked.
    // "/old/name/resolve/main/config.json" leads to "/org/model/resolve/main/config.json".
    resp.headers = {{"Location", "/org/model/" + r.target.substr(old_prefix.size())}};
    return resp;
  });
  auto p = client().get("old/name", "main", "config.json");
  ASSERT_TRUE(p) << p.error();
  // The cache directory follows the name the caller used, not the one it was redirected to, so the
  // next call with the old name finds the file.
  EXPECT_EQ(*p, cache / "models--old--name" / "snapshots" / kCommit / "config.json");
  EXPECT_EQ(read_file(*p), kConfig);
}

TEST_F(HubClientTest, ConcurrentFetchersDownloadEachBlobOnce) {
  // A slow storage host keeps the first download in flight while the second fetcher arrives.
  hub.set_storage_override([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    // This runs in the storage server's thread, which serves one connection at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return hub.answer_storage(r);
  });
  std::optional<marvolin::Result<fs::path>> a, b;
  // Each thread builds its own client, so the two can meet only through the cache directory. Each
  // writes its own result, which is read after join().
  std::thread ta([&] { a = client().get("org/model", "main", "model.safetensors"); });
  std::thread tb([&] { b = client().get("org/model", "main", "model.safetensors"); });
  ta.join();
  tb.join();
  ASSERT_TRUE(*a) << a->error();
  ASSERT_TRUE(*b) << b->error();
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(read_file(**a), kWeights);
  // One download for two fetchers: the later one has to wait for the blob and then use it. Two
  // requests would mean that both wrote the same content.
  EXPECT_EQ(hub.storage_requests().size(), 1u);
}

TEST(HubClientBuild, RefusesUnusableSettings) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> token;
    fs::path cache;
    std::string expected;
  };
  // Each case spoils one setting and keeps the others usable, so the expected error can come from
  // that setting alone. The line break in the token would end the Authorization header and start
  // another one. The message for it must not show the token.
  const std::vector<Case> cases = {
      {"ftp://example.org", std::nullopt, "/tmp/x", "the Hub endpoint \"ftp://example.org\" is not an http or https URL"},
      {"not a url", std::nullopt, "/tmp/x", "the Hub endpoint \"not a url\" is not an http or https URL"},
      {"", std::nullopt, "/tmp/x", "the Hub endpoint \"\" is not an http or https URL"},
      {"http://127.0.0.1:1", std::nullopt, "", "no cache directory set"},
      {"http://127.0.0.1:1", "hf_abc\r\nX-Injected: 1", "/tmp/x", "the access token contains control characters"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg;
    cfg.endpoint = c.endpoint;
    cfg.token = c.token;
    cfg.cache_dir = c.cache;
    auto built = Client::build(cfg);
    ASSERT_FALSE(built) << c.endpoint;
    EXPECT_EQ(built.error(), c.expected);
    EXPECT_THAT(built.error(), Not(HasSubstr("hf_abc")));
  }
}

// Sets environment variables for one scope and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Saves the value found at the first call for a name. A second call must not overwrite it, or
    // the destructor would restore a value set by the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Tells a variable that was set, even to an empty string, from one that was not set; the latter
  // is removed again.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(HubClientConfig, ReadsEndpointTokenAndCacheFromTheEnvironment) {
  marvolin::testing::TempDir tmp;
  const fs::path home = tmp.path() / "hf";
  // The blanks and the newline around the token must be trimmed: the expected value is
  // "hf_from_file".
  marvolin::testing::write_file(home / "token", "  hf_from_file\n");
  marvolin::testing::write_file(tmp.path() / "other_token", "hf_from_path\n");
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::string endpoint;
    std::optional<std::string> token;
    fs::path cache;
  };
  // Names each variable the cases rely on, so settings in the environment of whoever runs the
  // tests do not show through. HF_HOME points into the temporary directory, which keeps a real
  // token file from being read.
  const std::map<std::string, std::optional<std::string>> clean = {
      {"HF_ENDPOINT", std::nullopt}, {"HF_TOKEN", std::nullopt},    {"HF_TOKEN_PATH", std::nullopt},
      {"HF_HOME", home.string()},    {"HF_HUB_CACHE", std::nullopt}};
  // Copies the clean set and lays the case's own values over it, so a case lists just what it
  // changes.
  auto with = [&](std::map<std::string, std::optional<std::string>> extra) {
    auto e = clean;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  // The cache is "hub" under HF_HOME unless HF_HUB_CACHE names another place. The token comes from
  // HF_TOKEN, or else from a file, and a missing file means no token instead of an error. The
  // endpoint keeps its trailing slash as given.
  const std::vector<Case> cases = {
      {"defaults, token file under HF_HOME", clean, "https://huggingface.co", "hf_from_file", home / "hub"},
      {"HF_TOKEN wins over the file", with({{"HF_TOKEN", " hf_env \n"}}), "https://huggingface.co", "hf_env", home / "hub"},
      {"HF_TOKEN_PATH", with({{"HF_TOKEN_PATH", (tmp.path() / "other_token").string()}}), "https://huggingface.co",
       "hf_from_path", home / "hub"},
      {"no token anywhere", with({{"HF_HOME", (tmp.path() / "empty").string()}}), "https://huggingface.co", std::nullopt,
       tmp.path() / "empty" / "hub"},
      {"endpoint and cache", with({{"HF_ENDPOINT", "http://127.0.0.1:9/"}, {"HF_HUB_CACHE", "/srv/hub"}}),
       "http://127.0.0.1:9/", "hf_from_file", "/srv/hub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the environment is restored after each case and not just at the
    // end.
    EnvGuard guard;
    for (const auto& [k, v] : c.env) guard.set(k.c_str(), v);
    auto cfg = ClientConfig::from_env();
    EXPECT_EQ(cfg.endpoint, c.endpoint);
    EXPECT_EQ(cfg.token, c.token);
    EXPECT_EQ(cfg.cache_dir, c.cache);
  }
}

}  // namespace
