#pragma once
// What the credential daemon needs of the store that keeps the user's one credential set.
//
// `load` gives the stored set (nothing when none is stored); `store` loads the current set, hands
// it to the update function and writes back what the function returns (nothing: no set remains).
// A store whose content does not read fails both. `key_location` and `remove_key` concern the
// encryption key of a store that has one. Calls may block on file input and output; the daemon
// holds its own lock around them.
//
// `InMemoryCredentialStorage` keeps the set in memory (tests, and daemons started without a
// credential file).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "desktop/common/credential_records.hpp"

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

// Where a store's encryption key lives: the key store's description and the key's name.
struct CredentialKeyLocation {
  std::string storage_description;
  std::string key_name;
};

using CredentialUpdate =
    std::function<std::optional<StoredCredentials>(std::optional<StoredCredentials>)>;

class CredentialStorage {
 public:
  virtual ~CredentialStorage() = default;
  // The description shown by the daemon's status ("EncryptedJsonFile: <path>").
  virtual std::string fmt() const = 0;
  virtual Result<std::optional<StoredCredentials>> load() = 0;
  virtual Status store(const CredentialUpdate& update) = 0;
  // Nothing when the store has no key (no credential file).
  virtual Result<std::optional<CredentialKeyLocation>> key_location() = 0;
  virtual Status remove_key() = 0;
};

class InMemoryCredentialStorage final : public CredentialStorage {
 public:
  explicit InMemoryCredentialStorage(std::optional<StoredCredentials> initial = std::nullopt,
                                     std::string description = "InMemory")
      : stored_(std::move(initial)), description_(std::move(description)) {}

  std::string fmt() const override { return description_; }
  Result<std::optional<StoredCredentials>> load() override;
  Status store(const CredentialUpdate& update) override;
  Result<std::optional<CredentialKeyLocation>> key_location() override;
  Status remove_key() override;

  // Makes the next `load` and `store` fail with this error (tests of failure paths).
  void fail_next(Error error);

 private:
  std::mutex mutex_;
  std::optional<StoredCredentials> stored_;
  std::optional<Error> failure_;
  std::string description_;
};

}  // namespace kestro::desktop
