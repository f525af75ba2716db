#pragma once
// Buffers for key material and decrypted credentials: their whole allocation is overwritten with
// zeros when released, on every path.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace kestro::desktop {

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes wiped over their whole capacity when released (no small-buffer storage).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(size_t size) : bytes_(size) {}

  std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
  char* data() noexcept { return bytes_.data(); }
  const char* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  void append(std::string_view more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  void resize(size_t size) { bytes_.resize(size); }
  const unsigned char* bytes() const noexcept {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(bytes_.data()); }

 private:
  std::vector<char, ZeroingAllocator<char>> bytes_;
};

}  // namespace kestro::desktop
