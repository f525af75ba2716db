#pragma once
// The per-user key store that holds the credential file's key: a directory (0700, owned by the
// user) with one 0600 file per target name ("io.Kestro.KestroDesktop:<key id>") holding the key's
// 32 bytes, created exclusively and written atomically. It stands in for the platform's
// credential manager; its description stays "Credential Manager" for the messages.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "desktop/common/secret_buffer.hpp"

namespace kestro::desktop {

enum class KeyStoreError {
  Io = 1,         // "The key could not be accessed"
  NoSuchKey,      // "No such key: <key id>"
  KeyGeneration,  // "A suitable encryption key ID could not be allocated."
  Other,          // "The key access method encountered an error; Cause: <text>"
};
constexpr std::string_view error_domain(KeyStoreError) { return "key_store"; }

inline constexpr std::string_view kKeyStoreDescription = "Credential Manager";
inline constexpr std::string_view kKeyTargetPrefix = "io.Kestro.KestroDesktop:";
inline constexpr std::string_view kKeyIdPrefix = "kestro_desktop_";

// "io.Kestro.KestroDesktop:" + key id.
std::string storage_key_target_name(std::string_view key_id);

// `n` characters of A-Z, a-z, 0-9 from a ChaCha20 stream seeded with 32 bytes of the system's
// random source (zero nonce, counter 0): 32-bit little-endian words below 0xF8000000 pick
// alphabet[word >> 26].
Result<std::string> key_alphanumeric(size_t n);
// The same from a given seed (tests).
std::string alphanumeric_from_seed(std::string_view seed32, size_t n);

struct StorageKey {
  std::string key_id;
  SecretBytes key;
};

class FileKeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const noexcept { return directory_; }

  // A key id holding "/" or NUL (it would name a path out of the directory) fails with `Other`
  // in both calls below.
  // The key of `key_id`; `NoSuchKey` when there is no entry.
  Result<StorageKey> load_storage_key(std::string_view key_id) const;
  // A new key and key id (`prefix` + 21 characters); an id already taken is `KeyGeneration`.
  Result<StorageKey> create_storage_key(std::string_view prefix) const;
  // Removes the entry; a missing one counts as removed.
  Status delete_storage_key(std::string_view key_id) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace kestro::desktop
