// A connection's read buffer, and the standard-sized storage an I/O thread keeps for the next
// one instead of freeing it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace http {

// Standard read buffers kept by one I/O thread for its connections' next requests. Used by
// that thread alone.
class SpareBuffers {
 public:
  SpareBuffers() = default;
  SpareBuffers(const SpareBuffers&) = delete;
  SpareBuffers& operator=(const SpareBuffers&) = delete;
  ~SpareBuffers();

  // A buffer of ReadBuffer::kStandard bytes; nullptr when memory is out.
  char* take();
  void give(char* b);

 private:
  std::vector<char*> spares_;
};

// The bytes read from the socket and not yet used: the current request's header at the front
// (the parser's fields point into it), then body bytes or pipelined requests. Storage comes
// from the spares when bytes are about to arrive and goes back when the connection waits for
// its next request.
class ReadBuffer {
 public:
  static constexpr size_t kStandard = 8 << 10;
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view(size_t from = 0) const {
    return std::string_view(data_ + from, size_ - from);
  }
  // Room for at least n more bytes (storage from spares when there is none); the data may
  // move. Throws std::bad_alloc.
  char* prepare(SpareBuffers& spares, size_t n);
  void commit(size_t n) { size_ += n; }
  // Drops n bytes at from, moving what follows down.
  void erase(size_t from, size_t n);
  // Gives the storage back (only when empty).
  void release(SpareBuffers& spares);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool heap_ = false;  // a grown buffer, not one of the standard ones
};

}  // namespace http
