#pragma once
// Per-request records in blocks that the thread keeps for the next request.
//
// A record a coroutine holds across its waits would otherwise live in the coroutine's frame, and
// frames over Asio's recycling limit (about 1 KiB) are a fresh heap allocation on every call.
// `make_recycled<T>(args...)` constructs a fresh T in a block taken from the calling thread's
// spare blocks of T's size (up to 32); the record is destroyed as usual and its block kept for the
// next one (or freed when the thread already keeps enough). Nothing is kept per connection, so an
// idle connection holds none of it.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace kestro::proxy {

namespace detail {

// The spare blocks of one size, of one thread. The pool goes with its thread: a block given back
// after that (a frame destroyed late in the thread's exit) is simply freed.
template <class T>
class RecycledBlocks {
 public:
  // About as many as a busy thread has requests in flight: their records end and begin again in
  // bursts, and a block the pool cannot keep is a fresh allocation for the next request.
  static constexpr size_t kKept = 32;

  static void* take() {
    if (!torn_down_) {
      RecycledBlocks& blocks = current();
      if (blocks.count_ > 0) return blocks.spare_[--blocks.count_];
    }
    return ::operator new (sizeof(T), std::align_val_t{alignof(T)});
  }
  static void give_back(void* block) noexcept {
    if (!torn_down_) {
      RecycledBlocks& blocks = current();
      if (blocks.count_ < kKept) {
        blocks.spare_[blocks.count_++] = block;
        return;
      }
    }
    ::operator delete (block, std::align_val_t{alignof(T)});
  }

  ~RecycledBlocks() {
    torn_down_ = true;
    while (count_ > 0) ::operator delete (spare_[--count_], std::align_val_t{alignof(T)});
  }

 private:
  static RecycledBlocks& current() {
    thread_local RecycledBlocks blocks;
    return blocks;
  }

  void* spare_[kKept] = {};
  size_t count_ = 0;
  static thread_local inline bool torn_down_ = false;
};

template <class T>
struct RecycledDelete {
  void operator()(T* record) const noexcept {
    record->~T();
    RecycledBlocks<T>::give_back(record);
  }
};

}  // namespace detail

template <class T>
using Recycled = std::unique_ptr<T, detail::RecycledDelete<T>>;

template <class T, class... Args>
Recycled<T> make_recycled(Args&&... args) {
  void* block = detail::RecycledBlocks<T>::take();
  try {
    return Recycled<T>(::new (block) T(std::forward<Args>(args)...));
  } catch (...) {
    detail::RecycledBlocks<T>::give_back(block);
    throw;
  }
}

}  // namespace kestro::proxy
