#pragma once
// Large scratch and weight buffers mapped directly from the system, on huge pages where the
// kernel offers them: fresh 4 KiB pages cost a fault each, which on small virtual machines is
// a noticeable part of a forward pass and of building a model. Freed memory goes straight back
// to the system instead of staying in malloc's per-thread arenas.
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define MARVOLIN_PAGES_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARVOLIN_PAGES_POISONED 1
#endif
#endif
#if defined(MARVOLIN_PAGES_POISONED)
#include <sanitizer/asan_interface.h>
#endif

namespace marvolin::tensor {

namespace page_detail {

// The address sanitizer sees no bounds in memory mapped here: rounding up to whole pages leaves
// room after a buffer that an overrun would read or write unseen. Under it, every buffer gets
// kGuard more bytes and everything past the bytes asked for is poisoned; pages are unpoisoned
// before they go back, as the system may hand them out again.
#if defined(MARVOLIN_PAGES_POISONED)
inline constexpr std::size_t kGuard = 4096;
inline void poison(void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoison(void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline constexpr std::size_t kGuard = 0;
inline void poison(void*, std::size_t) {}
inline void unpoison(void*, std::size_t) {}
#endif

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

struct Mapping {
  std::byte* data = nullptr;
  std::size_t bytes = 0;
};

// At least `bytes` of fresh zeroed memory; with huge, rounded up to whole huge pages and aligned
// to one so that every page of it can be a huge one. Empty when the system refuses.
inline Mapping map_pages(std::size_t bytes, bool huge, int extra_flags = 0) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | extra_flags;
  if (!huge) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? Mapping{} : Mapping{static_cast<std::byte*>(p), bytes};
  }
  const std::size_t padded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = mmap(nullptr, padded + kHugePage, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return {};
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > begin) munmap(p, aligned - begin);
  const std::uintptr_t end = begin + padded + kHugePage, used_end = aligned + padded;
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  madvise(reinterpret_cast<void*>(aligned), padded, MADV_HUGEPAGE);
  return {reinterpret_cast<std::byte*>(aligned), padded};
}

}  // namespace page_detail

class PageBuffer {
 public:
  enum class Pages { Huge, Small };
  explicit PageBuffer(std::size_t bytes, Pages pages = Pages::Huge) : bytes_(bytes == 0 ? 1 : bytes) {
    const bool huge = pages == Pages::Huge && bytes_ >= page_detail::kHugePage;
    const page_detail::Mapping m = page_detail::map_pages(bytes_ + page_detail::kGuard, huge);
    if (!m.data) {
      fallback_ = std::make_unique_for_overwrite<std::byte[]>(bytes_);
      data_ = fallback_.get();
      return;
    }
#if defined(MADV_POPULATE_WRITE)
    // Kept whole (weights): fault every page in with one call rather than one trap per page.
    if (!huge) madvise(m.data, m.bytes, MADV_POPULATE_WRITE);
#endif
    data_ = m.data;
    mapped_ = m.bytes;
    page_detail::poison(data_ + bytes_, mapped_ - bytes_);
  }
  ~PageBuffer() {
    if (!mapped_) return;
    page_detail::unpoison(data_, mapped_);
    munmap(data_, mapped_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  void* data() const { return data_; }
  float* floats() const { return reinterpret_cast<float*>(data_); }
  std::size_t size() const { return bytes_; }
  // Under the address sanitizer, makes only the first `bytes` (at most size()) usable until the
  // next call, so that an overrun of a reused, larger buffer is caught too; else nothing.
  void use(std::size_t bytes) const {
    if (!mapped_ || bytes > bytes_) return;
    page_detail::unpoison(data_, bytes);
    page_detail::poison(data_ + bytes, mapped_ - bytes);
  }

 private:
  std::size_t bytes_, mapped_ = 0;
  std::unique_ptr<std::byte[]> fallback_;
  std::byte* data_ = nullptr;
};

// The re-laid-out weights of one model, placed back to back in one reserved range on huge
// pages: streaming them for a small batch then costs far fewer TLB misses, and building the
// model far fewer page faults, than one small mapping per weight. Only the part handed out is
// ever touched, so the reservation may be generous.
class WeightArena {
 public:
  // Nothing is reserved when the system refuses: every weight then gets its own buffer.
  explicit WeightArena(std::size_t capacity) {
    const page_detail::Mapping m = page_detail::map_pages(capacity, true, MAP_NORESERVE);
    data_ = m.data;
    capacity_ = m.bytes;
    page_detail::poison(data_, capacity_);
  }
  ~WeightArena() {
    if (!data_) return;
    page_detail::unpoison(data_, capacity_);
    munmap(data_, capacity_);
  }
  WeightArena(const WeightArena&) = delete;
  WeightArena& operator=(const WeightArena&) = delete;

  // Thread-safe; 4 KiB aligned. Null when the arena is full.
  void* allocate(std::size_t bytes) {
    constexpr std::size_t kAlign = 4096;
    const std::size_t size = (bytes + page_detail::kGuard + kAlign - 1) / kAlign * kAlign;
    std::size_t at = used_.load(std::memory_order_relaxed);
    do {
      if (size > capacity_ - at) return nullptr;
    } while (!used_.compare_exchange_weak(at, at + size, std::memory_order_relaxed));
    page_detail::unpoison(data_ + at, bytes);
    return data_ + at;
  }

 private:
  std::byte* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::atomic<std::size_t> used_{0};
};

}  // namespace marvolin::tensor
