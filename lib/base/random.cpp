#include "base/random.hpp"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.hpp"

namespace kestro {

namespace {

void fill_from_kernel(uint8_t* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("the kernel's random source failed");
    }
    filled += static_cast<size_t>(n);
  }
}

// One page: the count of unused bytes, then the bytes. The unused ones are the last `left`.
struct PoolPage {
  size_t left;
  uint8_t bytes[4096 - sizeof(size_t)];
};
static_assert(sizeof(PoolPage) == 4096);

class Pool {
 public:
  Pool() {
    void* p = ::mmap(nullptr, sizeof(PoolPage), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) return;
    if (::madvise(p, sizeof(PoolPage), MADV_WIPEONFORK) != 0) {
      ::munmap(p, sizeof(PoolPage));
      return;
    }
    page_ = static_cast<PoolPage*>(p);  // zero-filled: nothing left
  }
  ~Pool() {
    if (page_ != nullptr) {
      explicit_bzero(page_, sizeof(PoolPage));
      ::munmap(page_, sizeof(PoolPage));
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void take(uint8_t* out, size_t size) {
    if (page_ == nullptr || size > sizeof page_->bytes) {
      fill_from_kernel(out, size);
      return;
    }
    if (page_->left < size) {
      fill_from_kernel(page_->bytes, sizeof page_->bytes);
      page_->left = sizeof page_->bytes;
    }
    uint8_t* from = page_->bytes + (sizeof page_->bytes - page_->left);
    std::memcpy(out, from, size);
    explicit_bzero(from, size);
    page_->left -= size;
  }

 private:
  PoolPage* page_ = nullptr;
};

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  thread_local Pool pool;
  pool.take(out.data(), out.size());
}

}  // namespace kestro
