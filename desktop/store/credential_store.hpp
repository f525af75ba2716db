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
#include "desktop/store/key_store.hpp"
#include "desktop/store/credential_storage.hpp"

namespace kestro::desktop {

class EncryptedJsonFile final : public CredentialStorage {
 public:
  EncryptedJsonFile(std::filesystem::path path, std::shared_ptr<const KeyStoring> key_store)
      : path_(std::move(path)), key_store_(std::move(key_store)) {}
  EncryptedJsonFile(std::filesystem::path path, FileKeyStore key_store)
      : EncryptedJsonFile(std::move(path), std::make_shared<FileKeyStore>(std::move(key_store))) {}

  // "EncryptedJsonFile: <path> (key in <place of the key store>)"; touches not the file, and
  // not the key store's keys (a key store that chooses may ask the bus which one answers).
  std::string fmt() const override;
  Result<std::optional<StoredCredentials>> load() override;
  Status store(const CredentialUpdate& update) override;
  // (the key store's description, "io.Kestro.KestroDesktop:<key id>"); the envelope is read,
  // and a key store that chooses is asked which of its stores holds the key.
  Result<std::optional<CredentialKeyLocation>> key_location() override;
  Status remove_key() override;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  struct State;
  Result<State> load_state() const;

  std::filesystem::path path_;
  std::shared_ptr<const KeyStoring> key_store_;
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
