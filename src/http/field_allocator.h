// The allocator of reply header maps: small blocks come from lists kept per thread, so that
// a reply's few fields cost no trip through malloc on the hot path. A block freed on another
// thread than the one it came from (a handler on a pool thread, the reply sent from an I/O
// thread) joins that thread's list; each list is capped, and the surplus goes back to the
// heap. Under AddressSanitizer blocks go straight to the heap, so that misuse stays visible.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace http {
namespace detail {

void* AllocateFieldBlock(std::size_t bytes);
void FreeFieldBlock(void* p, std::size_t bytes) noexcept;

}  // namespace detail

template <typename T>
struct FieldAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;

  FieldAllocator() noexcept = default;
  template <typename U>
  FieldAllocator(const FieldAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) { return static_cast<T*>(detail::AllocateFieldBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::FreeFieldBlock(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const FieldAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const FieldAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace http
