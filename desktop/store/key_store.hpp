#pragma once
// The per-user key stores that hold the credential file's key, one entry per target name
// ("io.Kestro.KestroDesktop:<key id>") holding the key's 32 bytes.
//
// `FileKeyStore` is a directory (0700, owned by the user) with one 0600 file per target, created
// exclusively and written atomically: the store used where no Secret Service answers (its
// description stays "Credential Manager" for the messages). The Secret Service store is
// secret_service.hpp; `PlatformKeyStore` (platform_key_store.hpp) chooses between them.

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

// A key store: read, create and delete by key id, "not found" (`NoSuchKey`) apart from other
// failures. Calls block.
class KeyStoring {
 public:
  virtual ~KeyStoring() = default;
  // The name the messages give the store ("Credential Manager", "Secret Service"): that of the
  // store the last call used, for a store that chooses.
  virtual std::string description() const = 0;
  // Where keys are kept, for the daemon's status: a directory's path, "Secret Service".
  virtual std::string place() const = 0;
  // The key of `key_id`; `NoSuchKey` when there is no entry.
  virtual Result<StorageKey> load_storage_key(std::string_view key_id) const = 0;
  // A new key and key id (`prefix` + 21 characters); an id already taken is `KeyGeneration`.
  virtual Result<StorageKey> create_storage_key(std::string_view prefix) const = 0;
  // Removes the entry; a missing one counts as removed.
  virtual Status delete_storage_key(std::string_view key_id) const = 0;
  // The description of the store that holds `key_id` (for a store that chooses, asked now).
  virtual std::string description_of(std::string_view /*key_id*/) const { return description(); }
};

// A new random key (32 characters) and key id (`prefix` + 21 characters).
Result<StorageKey> new_storage_key(std::string_view prefix);

class FileKeyStore final : public KeyStoring {
 public:
  explicit FileKeyStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const noexcept { return directory_; }

  std::string description() const override { return std::string(kKeyStoreDescription); }
  std::string place() const override { return directory_.string(); }
  // A key id holding "/" or NUL (it would name a path out of the directory) fails with `Other`
  // in the calls below.
  Result<StorageKey> load_storage_key(std::string_view key_id) const override;
  Result<StorageKey> create_storage_key(std::string_view prefix) const override;
  Status delete_storage_key(std::string_view key_id) const override;
  // Whether an entry of that id exists (a key id that names no entry: false).
  bool has_entry(std::string_view key_id) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace kestro::desktop
