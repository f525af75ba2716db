#include "desktop/store/key_store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "base/fd_write.hpp"
#include "desktop/ipc/ipc.hpp"

namespace kestro::desktop {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kKeyLength = 32;
constexpr size_t kKeyIdRandomLength = 21;

Error errno_error(KeyStoreError kind, std::string_view what, int err) {
  Error cause(std::string(what) + ": " + std::strerror(err));
  if (kind == KeyStoreError::Io) {
    return Error::with_context(KeyStoreError::Io, "The key could not be accessed",
                               std::move(cause));
  }
  return Error(kind, "The key access method encountered an error; Cause: " + cause.message());
}

Error other_error(std::string text) {
  return Error(KeyStoreError::Other,
               "The key access method encountered an error; Cause: " + std::move(text));
}

// A key id comes from the credential file: it must name one entry of the key store directory,
// never a path out of it.
Status check_key_id(std::string_view key_id) {
  if (key_id.empty() || key_id.find('/') != std::string_view::npos ||
      key_id.find('\0') != std::string_view::npos) {
    return std::unexpected(other_error("the key id does not name a key store entry"));
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, std::string_view bytes) {
  if (int e = write_fully(fd, bytes); e != 0) return fail(std::strerror(e));
  return {};
}

}  // namespace

std::string storage_key_target_name(std::string_view key_id) {
  return std::string(kKeyTargetPrefix) + std::string(key_id);
}

std::string alphanumeric_from_seed(std::string_view seed32, size_t n) {
  std::string out;
  out.reserve(n);
  unsigned char iv[16] = {};  // counter 0, nonce 0
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr,
                                 reinterpret_cast<const unsigned char*>(seed32.data()), iv) != 1) {
    kestro::fatal("ChaCha20 is not available");
  }
  const unsigned char zeros[64] = {};
  unsigned char block[64];
  while (out.size() < n) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), block, &len, zeros, sizeof zeros) != 1 || len != 64) {
      kestro::fatal("ChaCha20 failed");
    }
    for (int i = 0; i + 4 <= len && out.size() < n; i += 4) {
      uint32_t word = static_cast<uint32_t>(block[i]) | static_cast<uint32_t>(block[i + 1]) << 8 |
                      static_cast<uint32_t>(block[i + 2]) << 16 |
                      static_cast<uint32_t>(block[i + 3]) << 24;
      if (word < 0xF8000000u) out.push_back(kAlphabet[word >> 26]);
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

Result<std::string> key_alphanumeric(size_t n) {
  SecretBytes seed(32);
  size_t filled = 0;
  while (filled < seed.size()) {
    ssize_t got = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(other_error(std::strerror(errno)));
    }
    filled += static_cast<size_t>(got);
  }
  return alphanumeric_from_seed(seed.view(), n);
}

Result<StorageKey> FileKeyStore::load_storage_key(std::string_view key_id) const {
  if (Status id = check_key_id(key_id); !id) return pass_error(id);
  const auto path = directory_ / storage_key_target_name(key_id);
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) {
      return std::unexpected(
          Error(KeyStoreError::NoSuchKey, "No such key: " + std::string(key_id)));
    }
    return std::unexpected(errno_error(KeyStoreError::Other, "open " + path.string(), errno));
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    return std::unexpected(errno_error(KeyStoreError::Other, "stat " + path.string(), errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(
        other_error("The key entry " + path.string() + " is not a private file of this user"));
  }
  SecretBytes key(kKeyLength + 1);
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, key.data() + got, key.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(KeyStoreError::Other, "read " + path.string(), errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == key.size()) break;
  }
  if (got != kKeyLength) {
    return std::unexpected(other_error("The key entry " + path.string() + " has the wrong size"));
  }
  key.resize(kKeyLength);
  return StorageKey{std::string(key_id), std::move(key)};
}

Result<StorageKey> new_storage_key(std::string_view prefix) {
  auto key_text = key_alphanumeric(kKeyLength);
  if (!key_text) return pass_error(key_text);
  SecretBytes key(*key_text);
  OPENSSL_cleanse(key_text->data(), key_text->size());
  auto suffix = key_alphanumeric(kKeyIdRandomLength);
  if (!suffix) return pass_error(suffix);
  return StorageKey{std::string(prefix) + *suffix, std::move(key)};
}

bool FileKeyStore::has_entry(std::string_view key_id) const {
  if (!check_key_id(key_id)) return false;
  struct stat st {};
  return ::lstat((directory_ / storage_key_target_name(key_id)).c_str(), &st) == 0;
}

Result<StorageKey> FileKeyStore::create_storage_key(std::string_view prefix) const {
  auto fresh = new_storage_key(prefix);
  if (!fresh) return pass_error(fresh);
  std::string key_id = std::move(fresh->key_id);
  SecretBytes key = std::move(fresh->key);

  std::error_code parents_error;
  std::filesystem::create_directories(directory_.parent_path(), parents_error);
  auto dir = ensure_private_directory(directory_);
  if (!dir) return std::unexpected(other_error(format_error_chain(dir.error())));
  const auto target = directory_ / storage_key_target_name(key_id);
  if (::access(target.c_str(), F_OK) == 0) {
    return std::unexpected(Error(KeyStoreError::KeyGeneration,
                                 "A suitable encryption key ID could not be allocated."));
  }
  // Written to a temporary entry, then linked to its name: the name never holds a partial key,
  // and an entry of that name that appeared meanwhile is not replaced.
  const auto temporary = directory_ / (".new-" + key_id);
  Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) {
    return std::unexpected(
        errno_error(KeyStoreError::Other, "create " + temporary.string(), errno));
  }
  Status written = write_all(file.fd, key.view());
  if (written && ::fsync(file.fd) != 0) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(
        other_error("write " + temporary.string() + ": " + written.error().message()));
  }
  if (::link(temporary.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    if (err == EEXIST) {
      return std::unexpected(Error(KeyStoreError::KeyGeneration,
                                   "A suitable encryption key ID could not be allocated."));
    }
    return std::unexpected(errno_error(KeyStoreError::Other, "link " + target.string(), err));
  }
  ::unlink(temporary.c_str());
  Fd dir_fd{::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir_fd.fd >= 0) (void)::fsync(dir_fd.fd);
  return StorageKey{std::move(key_id), std::move(key)};
}

Status FileKeyStore::delete_storage_key(std::string_view key_id) const {
  if (Status id = check_key_id(key_id); !id) return id;
  const auto path = directory_ / storage_key_target_name(key_id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errno_error(KeyStoreError::Other, "remove " + path.string(), errno));
  }
  return {};
}

}  // namespace kestro::desktop
