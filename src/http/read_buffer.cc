/*
 * Holds a connection's bytes in one contiguous malloc block and recycles standard-sized blocks
 * through a bounded list of spares. heap_ records which kind of block is held: take() hands out
 * spares as kStandard bytes long, so a grown block is freed instead of joining them.
 */
#include "http/read_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace http {
namespace {

// Spare standard read buffers an I/O thread keeps.
constexpr size_t kSpareBuffers = 64;

}  // namespace

SpareBuffers::~SpareBuffers() {
  for (char* b : spares_) std::free(b);
}

char* SpareBuffers::take() {
  if (spares_.empty()) return static_cast<char*>(std::malloc(ReadBuffer::kStandard));
  char* b = spares_.back();
  spares_.pop_back();
  return b;
}

void SpareBuffers::give(char* b) {
  if (spares_.size() >= kSpareBuffers) {
    std::free(b);
    return;
  }
  spares_.emplace_back(b);
}

ReadBuffer::~ReadBuffer() { std::free(data_); }

char* ReadBuffer::prepare(SpareBuffers& spares, size_t n) {
  if (data_ == nullptr && n <= kStandard) {
    data_ = spares.take();
    if (data_ == nullptr) throw std::bad_alloc();
    capacity_ = kStandard;
    heap_ = false;
  }
  if (capacity_ - size_ < n) {
    // With 8000 of 8192 bytes used and n = 500, only 192 are free, so the block doubles to 16384;
    // without a block, want is n itself.
    const size_t want = std::max(capacity_ * 2, size_ + n);
    char* grown = static_cast<char*>(std::malloc(want));
    // Thrown before the old block is touched, so the buffer keeps its contents.
    if (grown == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, data_, size_);
    if (data_ != nullptr) {
      if (heap_)
        std::free(data_);
      else
        spares.give(data_);
    }
    data_ = grown;
    capacity_ = want;
    heap_ = true;
  }
  return data_ + size_;
}

void ReadBuffer::erase(size_t from, size_t n) {
  if (n == 0) return;
  // Needs from + n <= size_, or the unsigned length wraps around.
  std::memmove(data_ + from, data_ + from + n, size_ - from - n);
  size_ -= n;
}

void ReadBuffer::release(SpareBuffers& spares) {
  if (data_ == nullptr || size_ != 0) return;
  if (heap_)
    std::free(data_);
  else
    spares.give(data_);
  data_ = nullptr;
  capacity_ = 0;
  heap_ = false;
}

}  // namespace http
