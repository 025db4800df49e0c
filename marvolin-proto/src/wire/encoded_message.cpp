/*
 * Holds a response's bytes in one heap Block, owned by EncodedMessage until release() turns it
 * into an opaque handle that free_released() later deletes. The Block destructor returns the
 * memory the way it was obtained, and the attached companion is dropped after that.
 */
#include "marvolin-proto/src/wire/encoded_message.h"

#include <sys/mman.h>

#include <new>

namespace marvolin::proto {
namespace {

// Below this, malloc's own pools serve well and stay small.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

}  // namespace

struct EncodedMessage::Block {
  char* data = nullptr;
  std::size_t size = 0;
  // Length of the mapping; 0 marks a buffer from new[], which the destructor must free
  // differently.
  std::size_t mapped = 0;
  std::shared_ptr<void> companion;

  explicit Block(std::size_t bytes) : size(bytes) {
    if (bytes >= kMapFrom) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data = static_cast<char*>(p);
      mapped = bytes;
    } else {
      data = new char[bytes == 0 ? 1 : bytes];
    }
  }
  ~Block() {
    if (mapped)
      munmap(data, mapped);
    else
      delete[] data;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

EncodedMessage::EncodedMessage(std::size_t size) : block_(std::make_unique<Block>(size)) {}
EncodedMessage::EncodedMessage(EncodedMessage&&) noexcept = default;
EncodedMessage& EncodedMessage::operator=(EncodedMessage&&) noexcept = default;
EncodedMessage::~EncodedMessage() = default;

char* EncodedMessage::data() const { return block_->data; }
std::size_t EncodedMessage::size() const { return block_->size; }
void EncodedMessage::attach(std::shared_ptr<void> companion) { block_->companion = std::move(companion); }

// Leaves block_ null, so data(), size() and attach() must not be called afterwards. The handle
// must reach free_released() exactly once.
EncodedMessage::Released EncodedMessage::release() {
  Block* b = block_.release();
  return {b->data, b->size, b};
}

void EncodedMessage::free_released(void* handle) { delete static_cast<Block*>(handle); }

}  // namespace marvolin::proto
