#pragma once
// The credential file's key in the freedesktop Secret Service (libsecret, the user's default
// collection): one item per target under the program's own schema "io.Kestro.KestroDesktop.Key",
// whose one attribute "target" is the key's target name ("io.Kestro.KestroDesktop:<key id>") and
// whose secret is the key's 32 bytes.
//
// Only a session bus that the environment names is used: `DBUS_SESSION_BUS_ADDRESS` (never an
// "autolaunch:" address), else `$XDG_RUNTIME_DIR/bus` when it is a socket of this user. Nothing
// here starts a bus. Every call, connecting included, is bounded by a deadline: a bus or service
// that does not answer in time counts as none. Calls block: callers run them on the blocking pool.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "desktop/store/key_store.hpp"

namespace kestro::desktop {

enum class SecretServiceError { NoBus = 1, NotAnswering, Failed };
constexpr std::string_view error_domain(SecretServiceError) { return "secret_service"; }

inline constexpr std::string_view kSecretServiceDescription = "Secret Service";
inline constexpr std::string_view kSecretSchemaName = "io.Kestro.KestroDesktop.Key";

// The session bus the environment names (see above), or nothing.
std::optional<std::string> session_bus_address(const cli::EnvironmentReading& env);

// A key store that can also take a key made elsewhere (the move out of the key-store directory).
class SecretKeyStoring : public KeyStoring {
 public:
  // Stores `key` under its id, replacing an item of the same target.
  virtual Status store_storage_key(const StorageKey& key) const = 0;
};

class SecretServiceKeyStore final : public SecretKeyStoring {
 public:
  // Opens the Secret Service on the session bus of `env` within `deadline`: `NoBus` when the
  // environment names no bus, `NotAnswering` when the bus or the service does not answer. Each
  // later call gets `call_deadline`.
  static Result<std::shared_ptr<SecretServiceKeyStore>> connect(
      const cli::EnvironmentReading& env, std::chrono::milliseconds deadline,
      std::chrono::milliseconds call_deadline);
  ~SecretServiceKeyStore() override;
  SecretServiceKeyStore(const SecretServiceKeyStore&) = delete;
  SecretServiceKeyStore& operator=(const SecretServiceKeyStore&) = delete;

  std::string description() const override { return std::string(kSecretServiceDescription); }
  std::string place() const override { return "the Secret Service"; }
  Result<StorageKey> load_storage_key(std::string_view key_id) const override;
  Result<StorageKey> create_storage_key(std::string_view prefix) const override;
  Status delete_storage_key(std::string_view key_id) const override;
  Status store_storage_key(const StorageKey& key) const override;

 private:
  struct Service;
  SecretServiceKeyStore(std::unique_ptr<Service> service, std::chrono::milliseconds deadline);
  std::unique_ptr<Service> service_;
  std::chrono::milliseconds deadline_;
};

}  // namespace kestro::desktop
