/*
 * Creates temporary directories and rewrites model snapshots in them. The edit functions follow
 * one pattern: read the file into memory, let the callback change it, write it back to the same
 * path. Weights pass through a TensorMap, where each tensor carries its own bytes, so tensors can
 * be resized, renamed or dropped and the file offsets are worked out afresh on writing. Apart from
 * the cleanup of a temporary directory, file errors surface as exceptions.
 */
#include "tests/marvolin-memory/infer/local_model/snapshot_util.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace marvolin::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters inside this buffer, so the path is read from it only
  // after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "local-model-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports filesystem errors without throwing, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<float> StoredTensor::floats() const {
  if (dtype != "F32") throw std::runtime_error("not F32: " + dtype);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The values must match the product of new_shape, since this is not checked here: six values with
// shape {2, 3} become 24 bytes.
void StoredTensor::set_floats(std::vector<float> values, std::vector<std::size_t> new_shape) {
  dtype = "F32";
  shape = std::move(new_shape);
  bytes.resize(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

TensorMap read_safetensors(const std::filesystem::path& path) {
  std::string raw = read_text(path);
  std::uint64_t n = 0;
  // A safetensors file starts with the header length in 8 bytes, then the JSON header, then the
  // data. Tensor offsets count from the end of the header: with n = 120 the base is 128, and
  // offsets [0, 16] cover file bytes 128 to 143.
  std::memcpy(&n, raw.data(), 8);
  auto header = nlohmann::json::parse(raw.substr(8, n));
  const std::size_t base = 8 + n;
  TensorMap out;
  for (auto& [name, info] : header.items()) {
    // This entry is free-form text without a dtype or offsets; it is dropped, so a rewritten file
    // has none.
    if (name == "__metadata__") continue;
    StoredTensor t;
    t.dtype = info["dtype"].get<std::string>();
    t.shape = info["shape"].get<std::vector<std::size_t>>();
    auto off = info["data_offsets"].get<std::vector<std::size_t>>();
    t.bytes.assign(raw.begin() + static_cast<std::ptrdiff_t>(base + off[0]),
                   raw.begin() + static_cast<std::ptrdiff_t>(base + off[1]));
    out.emplace(name, std::move(t));
  }
  return out;
}

void write_safetensors(const std::filesystem::path& path, const TensorMap& tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto& [name, t] : tensors) {
    // The current size of data is the start offset, so the header entry has to be made before the
    // bytes are appended.
    header[name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
    data.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
  }
  std::string h = header.dump();
  while ((8 + h.size()) % 8 != 0) h.push_back(' ');
  // Taken after the padding, which must be counted: a 61-byte header grows by three spaces to 64,
  // and the data starts at byte 72.
  std::uint64_t n = h.size();
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  write_text(path, out + h + data);
}

std::filesystem::path copy_snapshot(const std::filesystem::path& from, const std::filesystem::path& root,
                                    const std::string& name) {
  auto dir = root / name;
  std::filesystem::create_directories(dir);
  for (const char* f : {"config.json", "tokenizer.json", "model.safetensors"})
    std::filesystem::copy_file(from / f, dir / f, std::filesystem::copy_options::overwrite_existing);
  return dir;
}

void edit_json(const std::filesystem::path& file, const std::function<void(nlohmann::json&)>& edit) {
  auto j = nlohmann::json::parse(read_text(file));
  edit(j);
  write_text(file, j.dump(2));
}

void edit_weights(const std::filesystem::path& dir, const std::function<void(TensorMap&)>& edit) {
  auto tensors = read_safetensors(dir / "model.safetensors");
  edit(tensors);
  write_safetensors(dir / "model.safetensors", tensors);
}

void rename_prefix(TensorMap& tensors, const std::string& from, const std::string& to) {
  TensorMap out;
  for (auto& [name, t] : tensors) {
    // Map keys cannot be changed in place, so a new map is built. An empty from matches every name
    // and simply puts to in front.
    if (name.starts_with(from))
      out.emplace(to + name.substr(from.size()), std::move(t));
    else
      out.emplace(name, std::move(t));
  }
  tensors = std::move(out);
}

}  // namespace marvolin::testing
