#pragma once
// The encrypted credential store: "credentials.json" holds the envelope
// {"key_id":"kestro_desktop_...","protected":"<base64 of the encrypted container>"}, the key lives
// in the per-user key store under "io.Kestro.KestroDesktop:<key id>". Every call re-reads the
// file; a store writes a temporary file in the same directory (0600, exclusive), syncs it and
// renames it over the target, so a reader never sees a partial envelope and a failed write leaves
// the old file whole. Calls block; callers serialise them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "desktop/key_store.hpp"
#include "desktop/stored_credentials.hpp"

namespace kestro::desktop {

enum class CredentialStorageError {
  Io = 1,
  FSPermissionsError,
  KeyLoading,
  KeyDeletion,
  Utf8Decode,
  Base64Decode,
  EnvelopeJsonDeserialization,
  CredentialJsonDeserialization,
  EnvelopeJsonSerialization,
  CredentialJsonSerialization,
  Encryption,
  Overwrite,
  NoSuchKey,
};
constexpr std::string_view error_domain(CredentialStorageError) { return "credential_storage"; }

// The update of one store: receives what is stored now, returns what to store (nothing clears).
using CredentialsUpdate =
    std::move_only_function<std::optional<StoredCredentials>(std::optional<StoredCredentials>)>;

// Where a store keeps the credentials of the credential daemon.
class CredentialStorage {
 public:
  virtual ~CredentialStorage() = default;
  virtual std::string describe() const = 0;
  virtual Result<std::optional<StoredCredentials>> load() const = 0;
  // `update` is called at most once, only after the current state loaded cleanly.
  virtual Status store(CredentialsUpdate update) = 0;
  // ("Credential Manager", target name), or nothing when there is no credential file.
  virtual Result<std::optional<std::pair<std::string, std::string>>> key_location() const = 0;
  virtual Status remove_key() = 0;
};

class EncryptedJsonFile final : public CredentialStorage {
 public:
  EncryptedJsonFile(std::filesystem::path path, FileKeyStore key_store)
      : path_(std::move(path)), key_store_(std::move(key_store)) {}

  std::string describe() const override;
  Result<std::optional<StoredCredentials>> load() const override;
  Status store(CredentialsUpdate update) override;
  Result<std::optional<std::pair<std::string, std::string>>> key_location() const override;
  Status remove_key() override;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct State;
  Result<State> load_state() const;

  std::filesystem::path path_;
  FileKeyStore key_store_;
};

// Creates `config_dir` with its parents and returns the store of "<config_dir>/credentials.json"
// with its keys in `key_store_dir`. A failure to create the directory is the I/O error.
Result<std::unique_ptr<CredentialStorage>> credential_storage_for(
    const std::filesystem::path& config_dir, const std::filesystem::path& key_store_dir);

// The directory check of the store: `dir` is created (0700) with its parents when missing; each
// ancestor must be a directory owned by root or this user and writable by nobody else unless
// sticky; `dir` itself must be a real directory of this user writable by nobody else.
Status check_storage_directory(const std::filesystem::path& dir);

}  // namespace kestro::desktop
