#pragma once
// `ExactSizeAllocator`: an operation's memory in a block of its own size.

#include <cstddef>
#include <memory>

namespace kestro::proxy {

// Allocates the parked wait's operation in a block of its own size: Asio hands out its recycled
// blocks to any operation they are large enough for, and a parked connection keeps its wait for
// as long as it is idle.
template <class T>
struct ExactSizeAllocator {
  using value_type = T;
  ExactSizeAllocator() noexcept = default;
  template <class U>
  ExactSizeAllocator(const ExactSizeAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactSizeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kestro::proxy
