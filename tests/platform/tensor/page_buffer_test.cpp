#include "platform/tensor/page_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace marvolin::tensor {
namespace {

[[maybe_unused]] void write_at(void* base, std::size_t offset) {
  static_cast<volatile std::byte*>(base)[offset] = std::byte{1};
}

// Under the address sanitizer, a write past the bytes asked for, into pages that are mapped and
// so otherwise unseen by it, ends the process with its report: in a fresh buffer of small or
// huge pages, in a reused larger one, and past a block handed out by a weight arena. The last
// byte asked for stays usable.
TEST(PageBuffer, OverrunsAreCaughtUnderTheAddressSanitizer) {
#if !defined(MARVOLIN_PAGES_POISONED)
  GTEST_SKIP() << "overruns of mapped buffers are only caught under the address sanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kHuge = std::size_t{3} << 20;
  struct Case {
    const char* what;
    std::function<void()> overrun;
  };
  const Case cases[] = {
      {"small pages",
       [] {
         PageBuffer b(100, PageBuffer::Pages::Small);
         write_at(b.data(), 99);
         write_at(b.data(), 100);
       }},
      {"huge pages",
       [] {
         PageBuffer b(kHuge);
         write_at(b.data(), kHuge - 1);
         write_at(b.data(), kHuge);
       }},
      {"reused for fewer bytes",
       [] {
         PageBuffer b(8192, PageBuffer::Pages::Small);
         b.use(1000);
         write_at(b.data(), 999);
         write_at(b.data(), 1000);
       }},
      {"arena block",
       [] {
         WeightArena arena(kHuge);
         void* first = arena.allocate(5000);
         void* second = arena.allocate(100);
         write_at(second, 99);
         write_at(first, 4999);
         write_at(first, 5000);
       }},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.overrun(), "use-after-poison") << c.what;
  // Grown again, a reused buffer is usable up to its full size.
  PageBuffer b(8192, PageBuffer::Pages::Small);
  b.use(1000);
  b.use(8192);
  write_at(b.data(), 8191);
#endif
}

}  // namespace
}  // namespace marvolin::tensor
