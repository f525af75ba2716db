#pragma once
// Where the desktop program keeps its files and sockets, computed once at start-up.
//
// On this platform the folders follow the XDG base directories, each `$XDG_<KIND>_HOME` when that
// variable is set, not empty and absolute, else its default under the home directory (`HOME` when
// set and not empty, else the password database):
// - the user configuration directory (Settings.json): `$XDG_CONFIG_HOME/KestroDesktop`
//   (`~/.config/KestroDesktop`);
// - the logs directory: `$XDG_STATE_HOME/KestroDesktop/Logs` (`~/.local/state/...`);
// - the data directory: `$XDG_DATA_HOME/KestroDesktop` (`~/.local/share/KestroDesktop`), which
//   holds the credential file in `Config/credentials.json` and the key-store directory `KeyStore`.
// Earlier versions kept Settings.json and the logs in the data directory's `Config/` and `Logs/`
// (the legacy directories): a Settings.json found only there is read there and moved on the next
// write, and `pristine` removes both places. The system configuration directory is the fixed
// `/etc/kestro/desktop`. The daemons' sockets live in
// a per-user directory: `kestro_desktop` under the user's runtime directory (`$XDG_RUNTIME_DIR`
// when set, absolute and a directory of the user, else `/run/user/<uid>` when it exists and
// belongs to the user), else `/tmp/kestro_desktop-<uid>`.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.hpp"
#include "base/error.hpp"

namespace kestro::desktop {

enum class PathsError { HomeDirectory = 1, NotUtf8, RandomSource, CreateDirectory };
constexpr std::string_view error_domain(PathsError) { return "desktop_paths"; }

inline constexpr std::string_view kProxyDaemonPipe = "proxyd";
inline constexpr std::string_view kCredentialDaemonPipe = "credentiald";

struct SettingsFilePaths {
  std::filesystem::path default_settings;
  std::filesystem::path managed_settings;
  std::filesystem::path user_settings;
  // Where earlier versions kept the user settings file.
  std::filesystem::path legacy_user_settings;
};

class DesktopPaths {
 public:
  DesktopPaths(std::filesystem::path system_config_dir, std::filesystem::path user_config_dir,
               std::filesystem::path logs_dir, std::filesystem::path data_dir,
               std::filesystem::path ipc_dir)
      : system_config_dir_(std::move(system_config_dir)),
        user_config_dir_(std::move(user_config_dir)),
        logs_dir_(std::move(logs_dir)),
        data_dir_(std::move(data_dir)),
        ipc_dir_(std::move(ipc_dir)) {}

  const std::filesystem::path& system_config_dir() const { return system_config_dir_; }
  const std::filesystem::path& user_config_dir() const { return user_config_dir_; }
  const std::filesystem::path& logs_dir() const { return logs_dir_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& ipc_dir() const { return ipc_dir_; }
  // The data directory's `Config` (Settings.json of earlier versions, and the credential file)
  // and `Logs` (the logs of earlier versions).
  std::filesystem::path legacy_user_config_dir() const { return data_dir_ / "Config"; }
  std::filesystem::path legacy_logs_dir() const { return data_dir_ / "Logs"; }
  // The key-store directory, used where no Secret Service answers.
  std::filesystem::path key_store_dir() const { return data_dir_ / "KeyStore"; }

  // Create the directory with its parents (an existing one is fine) and return its path.
  Result<std::filesystem::path> ensure_logs_dir() const;
  Result<std::filesystem::path> ensure_user_config_dir() const;

  // The data directory's "Config/credentials.json".
  std::filesystem::path credential_file() const;
  // The daemon's socket in the per-user directory.
  std::filesystem::path ipc_pipe_path(std::string_view pipe_name) const;
  // The socket of earlier versions, which does not depend on the user: only `stop` addresses it.
  std::vector<std::filesystem::path> legacy_ipc_pipe_paths(std::string_view pipe_name) const;
  // A fresh start-up reply socket in the per-user directory: 16 random characters of
  // A-Z, a-z and 0-9.
  Result<std::filesystem::path> new_reply_pipe_path() const;

 private:
  std::filesystem::path system_config_dir_;
  std::filesystem::path user_config_dir_;
  std::filesystem::path logs_dir_;
  std::filesystem::path data_dir_;
  std::filesystem::path ipc_dir_;
};

// Reads HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR from `env` (the
// live environment in production).
Result<DesktopPaths> desktop_paths(const cli::EnvironmentReading& env);

SettingsFilePaths settings_file_paths(const DesktopPaths& paths);

// `length` characters drawn uniformly from A-Z, a-z and 0-9 with the kernel's random source.
Result<std::string> random_alphanumeric(size_t length);

}  // namespace kestro::desktop
