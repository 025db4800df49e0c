#pragma once
// Where tests find the shared fixtures. A test whose fixture is absent skips, unless
// MARVOLIN_REQUIRE_FIXTURES=1 (set by scripts/test, so CI) makes the absence a failure.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace marvolin::testing {

inline std::optional<std::filesystem::path> fixtures_root() {
  const char* env = std::getenv("MARVOLIN_FIXTURES");
  std::filesystem::path root = env && *env ? env : "../shared/fixtures";
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
  return root;
}

inline std::optional<std::filesystem::path> fixture(const std::filesystem::path& rel) {
  auto root = fixtures_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*root / rel, ec)) return std::nullopt;
  return *root / rel;
}

// True when a missing fixture must fail the test instead of skipping it.
inline bool fixtures_required() {
  const char* env = std::getenv("MARVOLIN_REQUIRE_FIXTURES");
  return env && std::string_view(env) == "1";
}

}  // namespace marvolin::testing

// Ends the current test because `what` (a fixture or a shared tool) is absent: a skip, or a
// failure when fixtures are required.
#define FIXTURE_ABSENT(what)                                                                     \
  do {                                                                                           \
    if (::marvolin::testing::fixtures_required())                                                \
      GTEST_FAIL() << (what) << " absent (MARVOLIN_FIXTURES is \""                               \
                   << (std::getenv("MARVOLIN_FIXTURES") ? std::getenv("MARVOLIN_FIXTURES") : "") \
                   << "\") and MARVOLIN_REQUIRE_FIXTURES=1";                                     \
    GTEST_SKIP() << (what) << " absent";                                                         \
  } while (0)

// Binds `var` to a fixture path or ends the test: FIXTURE_OR_SKIP(var, "models/tiny-embedder");
#define FIXTURE_OR_SKIP(var, rel)                                                 \
  auto var##_opt = ::marvolin::testing::fixture(rel);                             \
  if (!var##_opt) FIXTURE_ABSENT(std::string("fixture ") + std::string(rel));     \
  const std::filesystem::path var = *var##_opt
