/*
 * Turns the start of a safetensors file into a map from tensor name to dtype, shape and byte
 * range, or into an error that says what is wrong. parse_safetensors() bounds the header length,
 * parses the JSON and hands each tensor's entry to parse_entry(), which checks it alone; overlaps
 * are looked for once every entry is known. One table of dtypes serves the parser and the two
 * public lookups. No tensor data is read here, only offsets are computed.
 */
#include "platform/tensor/safetensors.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

namespace marvolin::tensor {
namespace {

struct DTypeInfo {
  const char* name;
  DType dtype;
  std::size_t size;
};

// A dtype has to be listed here to be accepted in a header; the size is in bytes per element and
// enters the check of shape against byte range.
constexpr DTypeInfo kDTypes[] = {
    {"F64", DType::F64, 8},   {"F32", DType::F32, 4},        {"F16", DType::F16, 2},        {"BF16", DType::BF16, 2},
    {"I64", DType::I64, 8},   {"I32", DType::I32, 4},        {"I16", DType::I16, 2},        {"I8", DType::I8, 1},
    {"U64", DType::U64, 8},   {"U32", DType::U32, 4},        {"U16", DType::U16, 2},        {"U8", DType::U8, 1},
    {"BOOL", DType::Bool, 1}, {"F8_E4M3", DType::F8E4M3, 1}, {"F8_E5M2", DType::F8E5M2, 1},
};

const DTypeInfo* find_dtype(const std::string& name) {
  for (const auto& d : kDTypes)
    if (name == d.name) return &d;
  return nullptr;
}

// Takes only what the JSON parser stored as an unsigned integer: -1, 2.0 and "2" all fail, and out
// is then left unset.
bool as_size(const nlohmann::json& v, std::size_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<std::uint64_t>();
  return true;
}

Result<TensorEntry> parse_entry(const std::string& name, const nlohmann::json& v, std::size_t data_start,
                                std::size_t data_size) {
  const std::string where = "tensor '" + name + "'";
  if (!v.is_object()) return marvolin::error(where + ": entry is not an object");
  auto dt = v.find("dtype");
  if (dt == v.end() || !dt->is_string()) return marvolin::error(where + ": missing dtype");
  const DTypeInfo* info = find_dtype(dt->get<std::string>());
  if (!info) return marvolin::error(where + ": unknown dtype '" + dt->get<std::string>() + "'");
  auto sh = v.find("shape");
  if (sh == v.end() || !sh->is_array()) return marvolin::error(where + ": missing shape");
  auto off = v.find("data_offsets");
  if (off == v.end() || !off->is_array() || off->size() != 2)
    return marvolin::error(where + ": data_offsets must be two integers");

  TensorEntry e;
  e.dtype = info->dtype;
  // Starts at the element size, so an empty shape counts as one element. F32 with shape [2, 3]
  // goes 4, 8, 24 and needs offsets 24 bytes apart.
  std::size_t bytes = info->size;
  bool overflow = false;
  for (const auto& d : *sh) {
    std::size_t n;
    if (!as_size(d, n)) return marvolin::error(where + ": shape holds a value that is not a non-negative integer");
    e.shape.push_back(n);
    // Dividing tests the product before it can wrap. A dimension of 0 is kept out of the division
    // and makes the byte count 0; an overflow seen before it still rejects the tensor.
    if (n != 0 && bytes > std::numeric_limits<std::size_t>::max() / n)
      overflow = true;
    else
      bytes *= n;
  }
  std::size_t begin, end;
  if (!as_size((*off)[0], begin) || !as_size((*off)[1], end))
    return marvolin::error(where + ": data_offsets must be two integers");
  if (begin > end) return marvolin::error(where + ": data_offsets are reversed");
  // Checking end is enough, because begin is already known not to exceed it.
  if (end > data_size)
    return marvolin::error(where + ": data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                           "] lie outside the data area (" + std::to_string(data_size) + " bytes)");
  if (overflow || bytes != end - begin)
    return marvolin::error(where + ": shape and dtype need a different byte count than data_offsets give (" +
                           std::to_string(end - begin) + " bytes)");
  // The header counts from the data area, entries from the start of the file: with a 100-byte
  // header the data starts at 108, and [0, 24] becomes 108 to 132.
  e.begin = data_start + begin;
  e.end = data_start + end;
  return e;
}

}  // namespace

const char* dtype_name(DType d) {
  for (const auto& i : kDTypes)
    if (i.dtype == d) return i.name;
  return "?";
}

// Gives 0 for a dtype outside the table, so a caller that divides by the size must have checked
// the dtype.
std::size_t dtype_size(DType d) {
  for (const auto& i : kDTypes)
    if (i.dtype == d) return i.size;
  return 0;
}

Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file) {
  // Also keeps the subtraction of 8 further down from wrapping around.
  if (file.size() < 8) return marvolin::error("file too short for a safetensors header");
  std::uint64_t n = 0;
  // The length is little-endian, so the loop starts at the last byte: 10 01 followed by six zero
  // bytes gives 0x110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(file[static_cast<std::size_t>(i)]);
  if (n > kMaxHeaderBytes) return marvolin::error("header length " + std::to_string(n) + " is too large");
  if (n > file.size() - 8)
    return marvolin::error("header length " + std::to_string(n) + " exceeds the file (" + std::to_string(file.size()) +
                           " bytes)");
  const auto* text = reinterpret_cast<const char*>(file.data() + 8);
  nlohmann::json doc;
  try {
    // With exceptions off, a syntax error comes back as a discarded value, which is tested after
    // the try block.
    doc = nlohmann::json::parse(text, text + n, nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception& e) {
    return marvolin::error(std::string("header is not valid JSON: ") + e.what());
  }
  if (doc.is_discarded()) return marvolin::error("header is not valid JSON");
  if (!doc.is_object()) return marvolin::error("header is not a JSON object");

  const std::size_t data_start = 8 + static_cast<std::size_t>(n);
  const std::size_t data_size = file.size() - data_start;
  SafetensorsHeader h;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "__metadata__") {
      if (!it->is_object() && !it->is_null()) return marvolin::error("__metadata__ is not an object");
      continue;
    }
    auto e = parse_entry(it.key(), it.value(), data_start, data_size);
    if (!e) return marvolin::error(e.error());
    h.tensors.emplace(it.key(), std::move(*e));
  }

  // Points into the map instead of copying; this holds because the map is not changed after this
  // point.
  std::vector<std::pair<const std::string*, const TensorEntry*>> by_start;
  by_start.reserve(h.tensors.size());
  // Empty tensors occupy no bytes and may share an offset with another tensor, so they are left
  // out.
  for (const auto& [name, e] : h.tensors)
    if (e.end > e.begin) by_start.emplace_back(&name, &e);
  // Once sorted by start, comparing neighbours is enough: if each range ends before the next
  // begins, no two ranges can overlap.
  std::sort(by_start.begin(), by_start.end(), [](auto a, auto b) { return a.second->begin < b.second->begin; });
  for (std::size_t i = 1; i < by_start.size(); ++i)
    if (by_start[i].second->begin < by_start[i - 1].second->end)
      return marvolin::error("tensors '" + *by_start[i - 1].first + "' and '" + *by_start[i].first + "' overlap");
  return h;
}

}  // namespace marvolin::tensor
