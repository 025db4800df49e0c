/*
 * Checks how a model directory is found in a local cache laid out like the Hugging Face Hub's, and
 * how it is filled when incomplete. The offline table builds a repository directory by hand for
 * each case and compares the snapshot that cached_snapshot returns. The online tests share a
 * fixture that points the Hub environment variables at a fake server, so they can also check which
 * requests download_model made. The fixture records each variable before changing it and puts it
 * back afterwards, so tests should change the environment through set_env alone.
 */
#include "marvolin-memory/src/infer/local_model/model_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "tests/platform/hub/fake_hub.h"
#include "tests/platform/hub/test_tree.h"

namespace fs = std::filesystem;
using marvolin::memory::cached_snapshot;
using marvolin::memory::download_model;
using marvolin::memory::model_present;
using marvolin::testing::FakeHub;
using marvolin::testing::FakeRequest;
using marvolin::testing::FakeResponse;
using marvolin::testing::git_blob_id;
using marvolin::testing::list_tree;
using marvolin::testing::read_file;
using marvolin::testing::write_file;
using ::testing::HasSubstr;

namespace {

// Serves both as the content of refs/main and as the name of the snapshot directory; the two must
// agree for a lookup to succeed.
const std::string kCommit = "89abcdef0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210fedcba98";
const std::string kTokenizer = "{\"version\":\"1.0\"}";
// Has the same length as kTokenizer, so a size comparison cannot tell them apart and just the
// content hash can.
const std::string kWrongTokenizer = "{\"version\":\"6.6\"}";

// Each file simply contains its own name. That is enough for the lookup, which goes by presence
// and not by content.
void complete_snapshot(const fs::path& dir) {
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"}) write_file(dir / f, f);
}

TEST(ModelStoreOffline, FindsCompleteSnapshotsOnly) {
  using Setup = std::function<void(const fs::path& repo)>;
  // A null setup leaves the models directory uncreated, and an empty found means that the lookup
  // must return nothing.
  struct Case {
    const char* name;
    std::string repo_id;
    Setup setup;                        // gets the repository directory
    std::optional<std::string> found;   // expected, relative to the models directory
  };
  const std::string gte = "models--thenlper--gte-small";
  const Setup standard = [](const fs::path& r) {
    write_file(r / "refs/main", kCommit);
    complete_snapshot(r / "snapshots" / kCommit);
  };
  const std::vector<Case> cases = {
      {"refs with trailing newline", "thenlper/gte-small",
       [](const fs::path& r) {
         write_file(r / "refs/main", kCommit + "\n");
         complete_snapshot(r / "snapshots" / kCommit);
       },
       gte + "/snapshots/" + kCommit},
      {"refs padded with Unicode whitespace", "thenlper/gte-small",
       [](const fs::path& r) {
         // The bytes C2 A0 are a no-break space and E3 80 80 an ideographic space, so trimming
         // ASCII whitespace alone would leave a wrong directory name.
         write_file(r / "refs/main", "\xC2\xA0\t " + kCommit + "\xE3\x80\x80\r\n");
         complete_snapshot(r / "snapshots" / kCommit);
       },
       gte + "/snapshots/" + kCommit},
      {"id without a slash", "gte-small", standard, "models--gte-small/snapshots/" + kCommit},
      {"id with several slashes", "a/b/c", standard, "models--a--b--c/snapshots/" + kCommit},
      {"snapshot named after the revision is used directly", "thenlper/gte-small",
       [](const fs::path& r) {
         // Both snapshots are complete, so the result shows which one wins: the directory named
         // after the revision, without going through refs/main.
         complete_snapshot(r / "snapshots/main");
         write_file(r / "refs/main", kCommit);
         complete_snapshot(r / "snapshots" / kCommit);
       },
       gte + "/snapshots/main"},
      {"an entry of any kind counts", "thenlper/gte-small",
       [](const fs::path& r) {
         write_file(r / "refs/main", kCommit);
         write_file(r / "snapshots" / kCommit / "config.json", "{}");
         write_file(r / "snapshots" / kCommit / "tokenizer.json", "{}");
         // A directory stands where the weights file belongs, and the snapshot still counts as
         // complete.
         fs::create_directories(r / "snapshots" / kCommit / "model.safetensors");
       },
       gte + "/snapshots/" + kCommit},
      {"empty refs", "thenlper/gte-small",
       [](const fs::path& r) {
         // Here and in the next cases a complete snapshot exists on disk, yet it must not be
         // picked when refs/main fails to name it.
         write_file(r / "refs/main", "");
         complete_snapshot(r / "snapshots" / kCommit);
       },
       std::nullopt},
      {"whitespace-only refs", "thenlper/gte-small",
       [](const fs::path& r) {
         write_file(r / "refs/main", " \n\t\xC2\xA0\n");
         complete_snapshot(r / "snapshots" / kCommit);
       },
       std::nullopt},
      {"refs not valid UTF-8", "thenlper/gte-small",
       [](const fs::path& r) {
         // The byte FF cannot occur in UTF-8, so the whole ref is rejected rather than cut back to
         // the valid commit before it.
         write_file(r / "refs/main", kCommit + "\xFF");
         complete_snapshot(r / "snapshots" / kCommit);
       },
       std::nullopt},
      {"no refs file", "thenlper/gte-small", [](const fs::path& r) { complete_snapshot(r / "snapshots" / kCommit); },
       std::nullopt},
      {"refs is a directory", "thenlper/gte-small",
       [](const fs::path& r) {
         fs::create_directories(r / "refs/main");
         complete_snapshot(r / "snapshots" / kCommit);
       },
       std::nullopt},
      {"refs names a missing snapshot", "thenlper/gte-small",
       [](const fs::path& r) {
         // There is no falling back to the other snapshot, although that one is complete.
         write_file(r / "refs/main", kOther);
         complete_snapshot(r / "snapshots" / kCommit);
       },
       std::nullopt},
      {"snapshot lacks model.safetensors", "thenlper/gte-small",
       [](const fs::path& r) {
         write_file(r / "refs/main", kCommit);
         write_file(r / "snapshots" / kCommit / "config.json", "{}");
         write_file(r / "snapshots" / kCommit / "tokenizer.json", "{}");
       },
       std::nullopt},
      {"dangling link", "thenlper/gte-small",
       [](const fs::path& r) {
         write_file(r / "refs/main", kCommit);
         complete_snapshot(r / "snapshots" / kCommit);
         fs::remove(r / "snapshots" / kCommit / "tokenizer.json");
         // The target is relative to the snapshot directory and so means blobs/gone inside the
         // repository, which is never created. The link itself exists, so the presence check has
         // to follow links to notice.
         fs::create_symlink("../../blobs/gone", r / "snapshots" / kCommit / "tokenizer.json");
       },
       std::nullopt},
      {"models directory does not exist", "thenlper/gte-small", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    marvolin::testing::TempDir tmp;
    const fs::path models = tmp.path() / "models";
    if (c.setup) {
      std::string folder = "models--";
      // Every slash becomes two dashes, so "a/b/c" gives "models--a--b--c". The expected paths in
      // the table are written out instead of being built by this loop.
      for (char ch : c.repo_id) folder += ch == '/' ? std::string("--") : std::string(1, ch);
      const fs::path repo = models / folder;
      fs::create_directories(repo);
      c.setup(repo);
    }
    auto found = cached_snapshot(models, c.repo_id, "main");
    if (c.found) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, models / *c.found);
      EXPECT_TRUE(model_present(*found));
    } else {
      // The message dereferences found, which is fine because it is evaluated just when the
      // expectation fails, that is, when a value is there.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

// Points the Hub client at a fake Hub and at an empty HF_HOME, restoring the environment after.
class ModelStoreOnline : public ::testing::Test {
 protected:
  // Runs before each test: registers one complete repository at the fake Hub, then redirects the
  // client to it. Tests that need another state change it afterwards.
  void SetUp() override {
    hub.add_repo("org/model", {kCommit, {{"config.json", "{\"model_type\":\"bert\"}"},
                                         {"tokenizer.json", kTokenizer},
                                         {"model.safetensors", std::string(50000, 's')}}});
    set_env("HF_ENDPOINT", hub.endpoint());
    set_env("HF_HOME", (tmp.path() / "hf-home").string());
    // Clearing these keeps the credentials and cache location of the machine running the tests
    // from affecting the result.
    for (const char* name : {"HF_TOKEN", "HF_TOKEN_PATH", "HF_HUB_CACHE"}) set_env(name, std::nullopt);
  }
  void TearDown() override {
    // An empty optional means the variable did not exist before, so it is removed and not set to
    // an empty string.
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set_env(const std::string& name, std::optional<std::string> value) {
    // Only the first call for a name records the old value. A test that sets HF_ENDPOINT again
    // would otherwise save the fake's address, and TearDown would restore that.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // Files asked for at the hub, in order.
  std::vector<std::string> requested_files() const {
    std::vector<std::string> out;
    // Keeps the method and the last path segment: a GET for "/org/model/resolve/main/config.json"
    // becomes "GET config.json".
    for (const auto& r : hub.hub_requests()) out.push_back(r.method + " " + r.target.substr(r.target.rfind('/') + 1));
    return out;
  }
  std::string resolve_url(const std::string& file) const { return hub.endpoint() + "/org/model/resolve/main/" + file; }

  FakeHub hub;
  marvolin::testing::TempDir tmp;
  // Members are initialized in declaration order, so tmp must stay above models, and models above
  // snapshot.
  fs::path models = tmp.path() / "models";  // does not exist yet
  fs::path snapshot = models / "models--org--model" / "snapshots" / kCommit;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ModelStoreOnline, FirstStartFetchesAndLaterStartsStayOffline) {
  // An empty revision means "main", as the refs/main file checked below shows.
  auto first = download_model(models, "org/model", "");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, snapshot);
  EXPECT_TRUE(model_present(*first));
  EXPECT_EQ(read_file(models / "models--org--model/refs/main"), kCommit);
  EXPECT_EQ(read_file(*first / "model.safetensors"), std::string(50000, 's'));
  // Fixed order, each file resolved then fetched; the weights come from the storage host.
  EXPECT_EQ(requested_files(), (std::vector<std::string>{"HEAD config.json", "GET config.json", "HEAD tokenizer.json",
                                                         "GET tokenizer.json", "HEAD model.safetensors"}));
  EXPECT_EQ(hub.storage_requests().size(), 1u);
  // Resetting the log lets the count of zero below cover the later starts alone.
  hub.clear_requests();
  for (std::string_view rev : {"", "main"}) {
    auto again = download_model(models, "org/model", rev);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, snapshot);
  }
  EXPECT_EQ(hub.request_count(), 0u);
}

TEST_F(ModelStoreOnline, CompleteSnapshotNeedsNoClientAtAll) {
  write_file(models / "models--org--model/refs/main", kCommit + "\n");
  complete_snapshot(snapshot);
  set_env("HF_ENDPOINT", "not a url");  // building a client would fail
  auto p = download_model(models, "org/model", "");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, snapshot);
  EXPECT_EQ(hub.request_count(), 0u);
}

TEST_F(ModelStoreOnline, FailureAfterTheFirstFileKeepsItAndTheNextStartFetchesTheRest) {
  hub.set_override([](const FakeRequest& r) -> std::optional<FakeResponse> {
    // Returning nullopt leaves the normal answer in place, so config.json still arrives. Both the
    // HEAD and the GET for tokenizer.json would get the 500.
    if (r.target.find("tokenizer.json") == std::string::npos) return std::nullopt;
    FakeResponse resp;
    resp.status = 500;
    return resp;
  });
  auto failed = download_model(models, "org/model", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "fetching tokenizer.json for 'org/model@main': HTTP 500 for " + resolve_url("tokenizer.json"));
  EXPECT_TRUE(fs::exists(snapshot / "config.json"));

  hub.set_override(nullptr);
  hub.clear_requests();
  auto second = download_model(models, "org/model", "");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, snapshot);
  // config.json is missing from this list because the copy kept from the failed start is reused.
  EXPECT_EQ(requested_files(),
            (std::vector<std::string>{"HEAD tokenizer.json", "GET tokenizer.json", "HEAD model.safetensors"}));
  EXPECT_EQ(hub.storage_requests().size(), 1u);
}

TEST_F(ModelStoreOnline, SnapshotWithoutWeightsTakesTheDownloadPath) {
  write_file(models / "models--org--model/refs/main", kCommit);
  write_file(snapshot / "config.json", "{}");
  write_file(snapshot / "tokenizer.json", "{}");
  auto p = download_model(models, "org/model", "");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(*p, snapshot);
  // The placeholder "{}" files differ from what the Hub offers, yet they are not requested again;
  // being present is enough.
  EXPECT_EQ(requested_files(), std::vector<std::string>{"HEAD model.safetensors"});
  EXPECT_EQ(hub.storage_requests().size(), 1u);
  EXPECT_EQ(read_file(snapshot / "config.json"), "{}");  // what was there stays
}

TEST_F(ModelStoreOnline, ErrorTexts) {
  struct Case {
    const char* name;
    std::string repo;
    std::optional<std::string> endpoint;  // replaces HF_ENDPOINT when set
    FakeHub::Override hub_override;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"client cannot be built", "org/model", "ftp://nowhere", nullptr,
       "hub client api init for 'org/model': the Hub endpoint \"ftp://nowhere\" is not an http or https URL"},
      {"file missing on the Hub", "org/other", std::nullopt, nullptr,
       "fetching config.json for 'org/other@main': HTTP 404 for " + hub.endpoint() +
           "/org/other/resolve/main/config.json: \"Repository not found\""},
      {"repository id that would leave the cache", "../evil", std::nullopt, nullptr,
       "fetching config.json for '../evil@main': invalid repository id \"../evil\": contains a '.' or '..' part"},
      {"revision moves between files", "org/model", std::nullopt,
       [this](const FakeRequest& r) -> std::optional<FakeResponse> {
         // Just the answers for tokenizer.json are changed. Its commit header then says kOther
         // while config.json was stored under kCommit, so the two files land in different snapshot
         // directories.
         if (r.target.find("tokenizer.json") == std::string::npos) return std::nullopt;
         FakeResponse resp = hub.answer_hub(r);
         for (auto& [k, v] : resp.headers) {
           if (k == "X-Repo-Commit") v = kOther;
         }
         return resp;
       },
       "hub client returned 'org/model@main' files in differing directories"},
      {"content not matching its id", "org/model", std::nullopt,
       [](const FakeRequest& r) -> std::optional<FakeResponse> {
         // The HEAD is answered normally and announces the id of kTokenizer; the GET then delivers
         // kWrongTokenizer, so the mismatch shows up only once the content is hashed.
         if (r.method != "GET" || r.target.find("tokenizer.json") == std::string::npos) return std::nullopt;
         return marvolin::testing::content_answer(r, kWrongTokenizer);
       },
       "fetching tokenizer.json for 'org/model@main': checksum mismatch for tokenizer.json from " +
           resolve_url("tokenizer.json") + ": expected git blob sha1 " + git_blob_id(kTokenizer) + ", got " +
           git_blob_id(kWrongTokenizer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files fetched by an earlier case would otherwise be reused, and the request that this case
    // wants to fail might never be made.
    fs::remove_all(models);
    // The environment lasts from case to case, so the fake's address has to be set again after the
    // case with the ftp endpoint.
    set_env("HF_ENDPOINT", c.endpoint.value_or(hub.endpoint()));
    hub.set_override(c.hub_override);
    auto p = download_model(models, c.repo, "");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.expected);
  }
  // Nothing was written outside the models directory.
  ASSERT_FALSE(list_tree(tmp.path()).empty());
  // rfind with start 0 can match only at the beginning, which makes it a prefix test. The
  // assertion before it keeps an empty listing from passing without checking anything.
  for (const auto& entry : list_tree(tmp.path())) EXPECT_EQ(entry.rfind("models/", 0), 0u) << entry;
}

}  // namespace
