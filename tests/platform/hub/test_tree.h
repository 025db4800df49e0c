/*
 * Gives tests a scratch directory that lives as long as its TempDir object, and turns the names
 * and contents found on disk into strings that can be compared with literals.
 */
#pragma once
// Temporary directories and a readable listing of a directory tree, for cache layout checks.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace marvolin::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the name is built in a writable string and
    // stored only once the call has succeeded.
    std::string tmpl = (std::filesystem::temp_directory_path() / "marvolin-hub-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which would end the
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every entry below root, relative and sorted: "dir/", "file", "link -> target".
inline std::vector<std::string> list_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(root).string();
    auto st = it->symlink_status();
    // symlink_status does not follow links, so a link to a directory is caught here and listed
    // with its target, not as "dir/".
    if (fs::is_symlink(st))
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (fs::is_directory(st))
      out.push_back(rel + "/");
    else
      out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace marvolin::testing
