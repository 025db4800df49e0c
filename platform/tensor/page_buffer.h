#pragma once
// Large scratch and weight buffers mapped directly from the system, on huge pages where the
// kernel offers them: fresh 4 KiB pages cost a fault each, which on small virtual machines is
// a noticeable part of a forward pass and of building a model. Freed memory goes straight back
// to the system instead of staying in malloc's per-thread arenas.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace marvolin::tensor {

class PageBuffer {
 public:
  enum class Pages { Huge, Small };
  explicit PageBuffer(std::size_t bytes, Pages pages = Pages::Huge) : bytes_(bytes == 0 ? 1 : bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const bool huge = pages == Pages::Huge && bytes_ >= kHuge;
    const std::size_t padded = huge ? (bytes_ + kHuge - 1) / kHuge * kHuge : bytes_;
    const std::size_t reserve = padded >= kHuge ? padded + kHuge : padded;
    void* p = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      fallback_ = std::make_unique_for_overwrite<std::byte[]>(bytes_);
      data_ = fallback_.get();
      return;
    }
#if defined(MADV_POPULATE_WRITE)
    // Kept whole (weights): fault every page in with one call rather than one trap per page.
    if (!huge) madvise(p, padded, MADV_POPULATE_WRITE);
#endif
    auto begin = reinterpret_cast<std::uintptr_t>(p);
    if (reserve != padded) {
      // Trim to a huge-page aligned range so that every page of it can be a huge one.
      const std::uintptr_t aligned = (begin + kHuge - 1) / kHuge * kHuge;
      if (aligned > begin) munmap(p, aligned - begin);
      const std::uintptr_t end = begin + reserve, used_end = aligned + padded;
      if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
      begin = aligned;
      madvise(reinterpret_cast<void*>(begin), padded, MADV_HUGEPAGE);
    }
    data_ = reinterpret_cast<std::byte*>(begin);
    mapped_ = padded;
  }
  ~PageBuffer() {
    if (mapped_) munmap(data_, mapped_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  void* data() const { return data_; }
  float* floats() const { return reinterpret_cast<float*>(data_); }

 private:
  std::size_t bytes_, mapped_ = 0;
  std::unique_ptr<std::byte[]> fallback_;
  std::byte* data_ = nullptr;
};

}  // namespace marvolin::tensor
