#pragma once
// Builds safetensors files in memory for tests: well-formed ones from tensors, and raw ones
// from any header text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace marvolin::tensor::testing {

struct TensorBytes {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::vector<std::byte> data;
};

inline std::vector<std::byte> raw_safetensors(const std::string& header, const std::vector<std::byte>& data,
                                              std::uint64_t length_field) {
  std::vector<std::byte> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((length_field >> (8 * i)) & 0xff);
  for (char c : header) out.push_back(static_cast<std::byte>(c));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline std::vector<std::byte> raw_safetensors(const std::string& header, const std::vector<std::byte>& data = {}) {
  return raw_safetensors(header, data, header.size());
}

// Tensors back to back in the given order; the header padded with spaces to header_pad bytes
// past a multiple of 8 (0 keeps the data 8-byte aligned).
inline std::vector<std::byte> make_safetensors(const std::vector<TensorBytes>& tensors, std::size_t header_pad = 0) {
  std::string header = "{";
  std::vector<std::byte> data;
  for (const auto& t : tensors) {
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (std::size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    header +=
        "],\"data_offsets\":[" + std::to_string(data.size()) + "," + std::to_string(data.size() + t.data.size()) + "]}";
    data.insert(data.end(), t.data.begin(), t.data.end());
  }
  header += "}";
  while ((header.size() + 8) % 8 != header_pad % 8) header += ' ';
  return raw_safetensors(header, data);
}

inline std::vector<std::byte> f32_bytes(const std::vector<float>& v) {
  std::vector<std::byte> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

inline std::vector<std::byte> u16_bytes(const std::vector<std::uint16_t>& v) {
  std::vector<std::byte> out(v.size() * 2);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace marvolin::tensor::testing
