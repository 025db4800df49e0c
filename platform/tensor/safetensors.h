#pragma once
// The safetensors header, parsed and checked against the file it came from. Hand-written: no
// C++ library in Debian reads the format, and every byte of it is outside input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "platform/common/result.h"

namespace marvolin::tensor {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U64, U32, U16, U8, Bool, F8E4M3, F8E5M2 };

const char* dtype_name(DType d);
std::size_t dtype_size(DType d);

struct TensorEntry {
  DType dtype;
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // byte range relative to the start of the file
  std::size_t end = 0;
};

struct SafetensorsHeader {
  std::map<std::string, TensorEntry, std::less<>> tensors;
};

// Largest header accepted; real headers are a few hundred kilobytes at most.
inline constexpr std::uint64_t kMaxHeaderBytes = 100u << 20;

// Checks the 8-byte length, the JSON, every dtype, that shape x element size equals the byte
// range, that each range lies inside the data area and that no two ranges overlap.
Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file);

}  // namespace marvolin::tensor
