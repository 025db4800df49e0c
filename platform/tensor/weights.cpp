/*
 * Opens a weight file, by mapping it or from bytes in memory, and hands out its tensors as 32-bit
 * floats. Both ways in wrap the bytes in a Storage and go through make_impl(), so no WeightFile
 * exists without a checked header. get() returns a view into the storage where the data is already
 * aligned F32, and a converted copy otherwise. Each Weight shares ownership of the memory it looks
 * at, so it may outlive the file object.
 */
#include "platform/tensor/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstring>
#include <utility>

#include "platform/tensor/safetensors.h"

namespace marvolin::tensor {
namespace {

// Owns the file's bytes: a read-only mapping or a buffer handed in.
struct Storage {
  // Null means that the bytes are in `owned`; otherwise this is a mapping of map_size bytes, which
  // the destructor unmaps.
  void* map = nullptr;
  std::size_t map_size = 0;
  std::vector<std::byte> owned;

  std::span<const std::byte> bytes() const {
    if (map) return {static_cast<const std::byte*>(map), map_size};
    return owned;
  }
  ~Storage() {
    if (map) munmap(map, map_size);
  }
};

std::string shape_text(std::span<const std::size_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Widens an IEEE half without loss: the sign moves to bit 31, the mantissa up by 13 bits, and the
// exponent is rebiased from 15 to 127 by adding 112. 0x3c00 has exponent 15, which becomes 127, so
// the result is 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0x1f) {
    // Infinity (mantissa 0) and NaN keep their kind, as the mantissa is carried over.
    bits = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts until the leading one reaches bit 10, which ends because the mantissa is not 0 here.
    // 0x0001 takes ten shifts, leaving e = 9 and exponent 112 - 9 = 103, which is 2^-24.
    int e = -1;
    do {
      ++e;
      mant <<= 1;
    } while (!(mant & 0x400u));
    bits = sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// 8-bit floats as stored by safetensors. E4M3 is the "fn" form: bias 7, no infinities, only
// S.1111.111 is NaN (largest finite 448). E5M2 is the top byte of an IEEE half.
float f8_e4m3_to_float(std::uint8_t b) {
  const bool negative = b & 0x80;
  // For example 0x7e has exponent 15 and mantissa 6, giving (8 + 6) * 2^5 = 448, and 0x38 has
  // exponent 7 and mantissa 0, giving 8 * 2^-3 = 1.
  const int exp = (b >> 3) & 0xf, mant = b & 0x7;
  float v;
  if (exp == 0xf && mant == 0x7)
    v = std::numeric_limits<float>::quiet_NaN();
  else if (exp == 0)
    v = std::ldexp(static_cast<float>(mant), -9);  // subnormal: mant/8 * 2^-6
  else
    v = std::ldexp(static_cast<float>(8 + mant), exp - 10);  // (1 + mant/8) * 2^(exp-7)
  return negative ? -v : v;
}

float f8_e5m2_to_float(std::uint8_t b) { return half_to_float(static_cast<std::uint16_t>(b << 8)); }

// Values are read with memcpy because p may have any alignment. Integer and bool types would come
// out as zeros, so get() turns them away before calling this.
std::vector<float> to_f32(DType dtype, const std::byte* p, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (dtype) {
      case DType::F32:
        std::memcpy(&out[i], p + 4 * i, 4);
        break;
      case DType::F64: {
        double d;
        std::memcpy(&d, p + 8 * i, 8);
        out[i] = static_cast<float>(d);
        break;
      }
      case DType::F16: {
        std::uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        out[i] = half_to_float(h);
        break;
      }
      case DType::BF16: {
        std::uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        // BF16 is the upper half of a 32-bit float: 0x3f80 becomes 0x3f800000, which is 1.0.
        std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        std::memcpy(&out[i], &bits, 4);
        break;
      }
      case DType::F8E4M3:
        out[i] = f8_e4m3_to_float(static_cast<std::uint8_t>(p[i]));
        break;
      case DType::F8E5M2:
        out[i] = f8_e5m2_to_float(static_cast<std::uint8_t>(p[i]));
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace

Weight::Weight(std::vector<std::size_t> shape, std::span<const float> view, std::shared_ptr<const void> keep_alive)
    : shape_(std::move(shape)), keep_alive_(std::move(keep_alive)), data_(view) {}

Weight::Weight(std::vector<std::size_t> shape, std::vector<float> owned) : shape_(std::move(shape)) {
  // The vector moves to the heap before the view is taken, so the view stays valid when the Weight
  // itself is moved.
  auto buf = std::make_shared<std::vector<float>>(std::move(owned));
  data_ = *buf;
  keep_alive_ = std::move(buf);
}

// Kept together because the header's byte ranges have a meaning only within this storage.
struct WeightFile::Impl {
  std::shared_ptr<Storage> storage;
  SafetensorsHeader header;
};

WeightFile::WeightFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WeightFile::~WeightFile() = default;

static Result<std::unique_ptr<WeightFile::Impl>> make_impl(std::shared_ptr<Storage> storage) {
  auto header = parse_safetensors(storage->bytes());
  if (!header) return marvolin::error(header.error());
  auto impl = std::make_unique<WeightFile::Impl>();
  impl->storage = std::move(storage);
  impl->header = std::move(*header);
  return impl;
}

Result<std::shared_ptr<const WeightFile>> WeightFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return marvolin::error(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, as close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return marvolin::error(std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return marvolin::error("not a regular file");
  }
  auto storage = std::make_shared<Storage>();
  const auto size = static_cast<std::size_t>(st.st_size);
  // Caught before mapping, since mmap refuses a length of 0 with a less helpful error.
  if (size < 8) {
    ::close(fd);
    return marvolin::error("file too short for a safetensors header");
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed, so the descriptor is closed on success
  // and failure alike, with errno saved before that.
  int e = errno;
  ::close(fd);
  if (map == MAP_FAILED) return marvolin::error(std::string("mapping the file: ") + std::strerror(e));
  // Set only after the test for failure: MAP_FAILED is not null, and the destructor would try to
  // unmap it.
  storage->map = map;
  storage->map_size = size;
  auto impl = make_impl(std::move(storage));
  if (!impl) return marvolin::error(impl.error());
  return std::shared_ptr<const WeightFile>(new WeightFile(std::move(*impl)));
}

Result<std::shared_ptr<const WeightFile>> WeightFile::from_bytes(std::vector<std::byte> bytes) {
  auto storage = std::make_shared<Storage>();
  storage->owned = std::move(bytes);
  auto impl = make_impl(std::move(storage));
  if (!impl) return marvolin::error(impl.error());
  return std::shared_ptr<const WeightFile>(new WeightFile(std::move(*impl)));
}

// The weight stays readable afterwards: a later access faults the pages in from the file again.
void Weight::release_pages() const {
  // Memory that is not mapped from a file must not get here, because MADV_DONTNEED would replace
  // its contents with zeros.
  if (!file_backed_ || data_.empty()) return;
  // Only whole pages inside the tensor: the pages it shares with its neighbours stay.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data_.data());
  const auto end = begin + data_.size_bytes();
  // Rounds the start up and the end down. With 4096-byte pages, a tensor at 5000 to 20000 gives
  // 8192 to 16384, two whole pages; one that covers no whole page gives last <= first and nothing
  // is dropped.
  const std::uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
  // A read-only private mapping never written: dropping its pages loses nothing.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

std::vector<std::string> WeightFile::names() const {
  std::vector<std::string> out;
  out.reserve(impl_->header.tensors.size());
  // Names come out sorted, as the map is ordered by name.
  for (const auto& [name, e] : impl_->header.tensors) out.push_back(name);
  return out;
}

bool WeightFile::contains(std::string_view name) const { return impl_->header.tensors.contains(name); }

Result<std::vector<std::size_t>> WeightFile::shape_of(std::string_view name) const {
  auto it = impl_->header.tensors.find(name);
  if (it == impl_->header.tensors.end()) return marvolin::error("missing tensor '" + std::string(name) + "'");
  return it->second.shape;
}

Result<Weight> WeightFile::get(std::string_view name, std::span<const std::size_t> expected_shape) const {
  auto it = impl_->header.tensors.find(name);
  if (it == impl_->header.tensors.end()) return marvolin::error("missing tensor '" + std::string(name) + "'");
  const TensorEntry& e = it->second;
  // Compares the number of dimensions too, so [6] does not match [2, 3] although both hold six
  // values.
  if (!std::equal(e.shape.begin(), e.shape.end(), expected_shape.begin(), expected_shape.end()))
    return marvolin::error("tensor '" + std::string(name) + "' has shape " + shape_text(e.shape) + ", expected " +
                           shape_text(expected_shape));
  switch (e.dtype) {
    case DType::F64: case DType::F32: case DType::F16: case DType::BF16: case DType::F8E4M3: case DType::F8E5M2:
      break;
    default:
      return marvolin::error("tensor '" + std::string(name) + "' has dtype " + dtype_name(e.dtype) +
                             ", expected a floating type (F64, F32, F16, BF16, F8_E4M3 or F8_E5M2)");
  }
  // Matches the product of the shape, because the parser accepted the entry only if its byte range
  // equals shape times element size.
  const std::size_t count = (e.end - e.begin) / dtype_size(e.dtype);
  const std::byte* p = impl_->storage->bytes().data() + e.begin;
  std::vector<std::size_t> shape(expected_shape.begin(), expected_shape.end());
  // The length of the header decides where data starts, so F32 data can lie at an odd offset such
  // as 109; it is then copied instead of viewed.
  if (e.dtype == DType::F32 && reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) {
    Weight w(std::move(shape), std::span<const float>(reinterpret_cast<const float*>(p), count),
             std::shared_ptr<const void>(impl_->storage));
    // Set only for a mapping, which allows release_pages() to act; views into bytes handed to
    // from_bytes() stay untouched by it.
    w.file_backed_ = impl_->storage->map != nullptr;
    return w;
  }
  return Weight(std::move(shape), to_f32(e.dtype, p, count));
}

}  // namespace marvolin::tensor
