#pragma once
// A safetensors file, memory-mapped and validated before anything is read from it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::tensor {

// A tensor of 32-bit floats: a view into the mapped file when stored as aligned F32,
// otherwise converted once into owned memory.
class Weight {
 public:
  std::span<const float> data() const { return data_; }
  const std::vector<std::size_t>& shape() const { return shape_; }

  Weight(std::vector<std::size_t> shape, std::span<const float> view, std::shared_ptr<const void> keep_alive);
  Weight(std::vector<std::size_t> shape, std::vector<float> owned);

  // For a view into a mapped file: hands the pages back to the page cache (they are read again
  // from the file if used later), for weights used only through a re-laid-out copy. No effect
  // on owned data.
  void release_pages() const;

 private:
  friend class WeightFile;
  bool file_backed_ = false;
  std::vector<std::size_t> shape_;
  std::shared_ptr<const void> keep_alive_;  // the mapping or the owned buffer
  std::span<const float> data_;
};

class WeightFile {
 public:
  // Validates the header (length, JSON, known dtypes, shape x dtype size == byte range, ranges
  // inside the file and not overlapping). The error text is the reason, without the file name.
  static Result<std::shared_ptr<const WeightFile>> open(const std::filesystem::path& path);
  static Result<std::shared_ptr<const WeightFile>> from_bytes(std::vector<std::byte> bytes);

  ~WeightFile();
  std::vector<std::string> names() const;
  bool contains(std::string_view name) const;
  // The stored shape of a tensor (any dtype); a missing name is an error naming it.
  Result<std::vector<std::size_t>> shape_of(std::string_view name) const;
  // The tensor as F32 with the expected shape; a missing name or another shape is an error
  // naming the tensor.
  Result<Weight> get(std::string_view name, std::span<const std::size_t> expected_shape) const;

  struct Impl;

 private:
  explicit WeightFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marvolin::tensor
