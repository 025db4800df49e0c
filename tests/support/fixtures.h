#pragma once
// Where tests find the shared fixtures; a test skips when they are absent.
#include <cstdlib>
#include <filesystem>
#include <optional>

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

}  // namespace marvolin::testing

// Skips the current test when a fixture is absent: FIXTURE_OR_SKIP(var, "models/tiny-embedder");
#define FIXTURE_OR_SKIP(var, rel)                                          \
  auto var##_opt = ::marvolin::testing::fixture(rel);                      \
  if (!var##_opt) GTEST_SKIP() << "fixture " << (rel) << " absent";         \
  const std::filesystem::path var = *var##_opt
