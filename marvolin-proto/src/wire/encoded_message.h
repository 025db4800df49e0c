#pragma once
// The wire bytes of one response message in a buffer of their own, handed to the transport
// without another copy. Large buffers are mapped straight from the system, so they go back to it
// the moment the transport is done with them, on whichever thread that happens.
#include <cstddef>
#include <memory>

namespace marvolin::proto {

class EncodedMessage {
 public:
  // `size` bytes, not initialised. Throws std::bad_alloc when the memory cannot be had.
  explicit EncodedMessage(std::size_t size);
  EncodedMessage(EncodedMessage&&) noexcept;
  EncodedMessage& operator=(EncodedMessage&&) noexcept;
  ~EncodedMessage();

  char* data() const;
  std::size_t size() const;
  // Kept alive until the bytes are freed (e.g. the memory a call was granted for them).
  void attach(std::shared_ptr<void> companion);

  // Hands the buffer over: `free_released(handle)` frees it (with what is attached) later.
  struct Released {
    char* data;
    std::size_t size;
    void* handle;
  };
  Released release();
  static void free_released(void* handle);

  struct Block;

 private:
  std::unique_ptr<Block> block_;
};

}  // namespace marvolin::proto
