#pragma once
// Small model snapshots for the loader and model tests: copies of the fixture models, edited
// config.json / tokenizer.json, and safetensors files rewritten tensor by tensor.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace marvolin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct StoredTensor {
  std::string dtype;
  std::vector<std::size_t> shape;
  std::vector<std::uint8_t> bytes;

  std::vector<float> floats() const;  // F32 only
  void set_floats(std::vector<float> values, std::vector<std::size_t> new_shape);
};

using TensorMap = std::map<std::string, StoredTensor>;

TensorMap read_safetensors(const std::filesystem::path& path);
void write_safetensors(const std::filesystem::path& path, const TensorMap& tensors);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Copies config.json, tokenizer.json and model.safetensors of `from` into a new directory
// `name` under `root`, then applies the edits given.
std::filesystem::path copy_snapshot(const std::filesystem::path& from, const std::filesystem::path& root,
                                    const std::string& name);
void edit_json(const std::filesystem::path& file, const std::function<void(nlohmann::json&)>& edit);
void edit_weights(const std::filesystem::path& dir, const std::function<void(TensorMap&)>& edit);

// Renames every tensor starting with `from` to start with `to` instead.
void rename_prefix(TensorMap& tensors, const std::string& from, const std::string& to);

}  // namespace marvolin::testing
