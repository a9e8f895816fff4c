#include "http/field_allocator.h"

#include <array>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define INKPOT_FIELD_POOL_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define INKPOT_FIELD_POOL_OFF 1
#endif
#ifdef INKPOT_FIELD_POOL_OFF
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

namespace http::detail {
namespace {

// A field (name and value inline) is mostly under 128 bytes; a page's policy header is some
// 450 and comes with every page; longer ones use the heap.
constexpr std::array<std::size_t, 4> kClassSizes = {64, 128, 256, 512};
constexpr std::size_t kMaxFree = 512;

struct FreeBlock {
  FreeBlock* next;
};

struct Lists {
  std::array<FreeBlock*, kClassSizes.size()> head{};
  std::array<std::size_t, kClassSizes.size()> count{};
  ~Lists() {
    for (FreeBlock* b : head) {
      while (b != nullptr) {
        FreeBlock* next = b->next;
        ::operator delete(b);
        b = next;
      }
    }
    // Blocks freed after this (objects of static duration) go to the lists again and stay.
    head.fill(nullptr);
  }
};

thread_local Lists lists;

int classOf(std::size_t bytes) {
  for (std::size_t i = 0; i < kClassSizes.size(); ++i)
    if (bytes <= kClassSizes[i]) return static_cast<int>(i);
  return -1;
}

}  // namespace

void* AllocateFieldBlock(std::size_t bytes) {
  const int c = kPooled ? classOf(bytes) : -1;
  if (c >= 0) {
    const auto i = static_cast<std::size_t>(c);
    if (FreeBlock* b = lists.head[i]) {
      lists.head[i] = b->next;
      --lists.count[i];
      return b;
    }
    return ::operator new(kClassSizes[i]);
  }
  return ::operator new(bytes);
}

void FreeFieldBlock(void* p, std::size_t bytes) noexcept {
  const int c = kPooled ? classOf(bytes) : -1;
  if (c >= 0) {
    const auto i = static_cast<std::size_t>(c);
    if (lists.count[i] < kMaxFree) {
      lists.head[i] = new (p) FreeBlock{lists.head[i]};
      ++lists.count[i];
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace http::detail
