#pragma once
// The key store the program uses: the Secret Service wherever one answers on the session bus,
// else the key-store directory. Each call asks the bus anew (bounded), so a keyring that starts
// after the daemon is used from then on.
//
// A key found in the directory while a Secret Service answers is moved into it: stored there,
// read back and compared, and only then is the file removed. A failure at any step leaves the file
// as it was and the key is used from the file; the move is tried again at the next load. A key
// found in both (a removal that failed) is taken from the Secret Service and its file removed when
// the two agree.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "desktop/store/key_store.hpp"
#include "desktop/store/secret_service.hpp"

namespace kestro::desktop {

// The Secret Service to use for one call, or an error when none answers.
using SecretServiceConnecting = std::function<Result<std::shared_ptr<const SecretKeyStoring>>()>;

class PlatformKeyStore final : public KeyStoring {
 public:
  PlatformKeyStore(SecretServiceConnecting connect, std::shared_ptr<const KeyStoring> directory);

  // The description of the store the last call used (the directory's before any call).
  std::string description() const override;
  // The place of the store the last call used; before any call, where a new key would go (the
  // bus is asked).
  std::string place() const override;
  Result<StorageKey> load_storage_key(std::string_view key_id) const override;
  Result<StorageKey> create_storage_key(std::string_view prefix) const override;
  // Removes the key from the Secret Service (when one answers) and from the directory.
  Status delete_storage_key(std::string_view key_id) const override;
  // The description of the store that holds `key_id` now: the Secret Service's when one answers
  // and the key is not only in the directory.
  std::string description_of(std::string_view key_id) const override;

 private:
  std::shared_ptr<const SecretKeyStoring> secret_service() const;
  void used(const KeyStoring& store) const;
  Result<StorageKey> move_into(const SecretKeyStoring& service, StorageKey key) const;

  SecretServiceConnecting connect_;
  std::shared_ptr<const KeyStoring> directory_;
  mutable std::mutex mutex_;
  mutable std::string description_;
  mutable std::string place_;
  mutable bool chosen_ = false;
};

// How long the bus and the Secret Service get to answer one call.
inline constexpr std::chrono::milliseconds kSecretServiceDeadline{5000};
// A prompt (an unlock asked of the user) may take longer than a plain call.
inline constexpr std::chrono::milliseconds kSecretServiceCallDeadline{60000};

// The program's key store: the Secret Service on the session bus that `env` (the process's own
// environment: the library reads it too) names, else `FileKeyStore(directory)`.
std::shared_ptr<PlatformKeyStore> platform_key_store(
    std::filesystem::path directory, std::shared_ptr<const cli::EnvironmentReading> env);

}  // namespace kestro::desktop
