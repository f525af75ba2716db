#pragma once
// The desktop's settings: one layer record for every place a setting can come from (built-in
// defaults, the machine defaults file, the user's settings file, the environment, the command
// line, the managed file, in this order of strength), the merge of layers and the resolution of
// the merged layer into the effective settings with defaults and range checks.
//
// Every leaf of a layer is optional; a later layer replaces what it sets and never clears a
// value. Values are kept as given: the integers are checked only at resolution, so a file may
// hold an out-of-range port and still load.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "desktop/common/paths.hpp"
#include "desktop/common/subcommand.hpp"
#include "types/enumerations.hpp"

namespace kestro::desktop {

enum class ConfigError { Environment = 1, Range, LogLevel, Io };
constexpr std::string_view error_domain(ConfigError) { return "desktop_config"; }

// The stack that serves users who configure none.
inline constexpr std::string_view kDefaultStackDomain = "us1.kestro.cloud";
inline constexpr uint16_t kDefaultHttpProxyPort = 8000;

struct DesktopProxyConfig {
  std::optional<int64_t> http_port;
  friend bool operator==(const DesktopProxyConfig&, const DesktopProxyConfig&) = default;
};

struct DesktopTenantConfig {
  std::optional<std::string> stack_domain;
  std::optional<std::string> id;
  std::optional<std::string> login_client_id;
  std::optional<int64_t> ping_interval_secs;
  std::optional<int64_t> ping_timeout_secs;

  // Each member `later` sets replaces this one's.
  void merge(const DesktopTenantConfig& later);
  friend bool operator==(const DesktopTenantConfig&, const DesktopTenantConfig&) = default;
};

struct DesktopConfigLayer {
  std::optional<std::string> log_level;
  std::optional<DesktopProxyConfig> proxy;
  std::optional<DesktopTenantConfig> tenant;

  // Writes `later` into this layer: every value it sets replaces this one's; a group this layer
  // lacks is copied whole.
  void merge(const DesktopConfigLayer& later);

  // The settings-file form: indented by two spaces, members in declaration order, absent members
  // left out (`proxy` only with its port, `tenant` only with at least one member), "{}" for a
  // layer that sets nothing, no line end after the last brace.
  std::string serialize() const;
  // Reads the settings-file form: a missing key or null leaves the member absent, unknown keys
  // are skipped, a repeated key fails ("duplicate field `<key>`"); errors are the JSON reader's,
  // with their position.
  static Result<DesktopConfigLayer> deserialize(std::string_view text);

  friend bool operator==(const DesktopConfigLayer&, const DesktopConfigLayer&) = default;
};

// The effective settings.
struct DesktopConfig {
  std::string stack_domain;
  std::optional<Duration> ping_interval;  // 30 to 7200 s
  std::optional<Duration> ping_timeout;   // 5 to 900 s
  uint16_t http_port = kDefaultHttpProxyPort;
  types::LogLevel log_level = types::LogLevel::Info;

  // Resolves a merged layer, checking in this order: the log level ("Invalid log level '<text>'"),
  // the ping interval and time-out ("Must be between <min> and <max>") and the port ("Invalid HTTP
  // proxy port: Must be between 1 and 65535").
  static Result<DesktopConfig> from_layer(DesktopConfigLayer layer);
};

// "Must be between <min> and <max>" unless `value` lies within.
Status check_range(int64_t value, int64_t min, int64_t max);
// 1 to 65535, else "Invalid HTTP proxy port: Must be between 1 and 65535".
Result<uint16_t> check_http_port(int64_t value);

// Layer 1: log level "info", port 8000, ping interval and time-out 60 s.
DesktopConfigLayer default_config_layer();

// Layer 4, from the KESTRO_ variables of the snapshot; always has a `proxy` and a `tenant` group.
// A value that is not UTF-8 leaves its member absent; an integer variable that does not parse
// fails the layer with "Unable to parse <VAR>: <reason>".
Result<DesktopConfigLayer> env_config_layer(const EnvSnapshot& env);

// One settings file: nothing when it does not exist; "Unable to read <path>" with the I/O or JSON
// error as cause.
boost::asio::awaitable<Result<std::optional<DesktopConfigLayer>>> read_config_layer(
    std::filesystem::path path);

// The user settings file, or where only that exists, the one earlier versions kept (the legacy
// place): `from_legacy` tells which was read.
struct UserSettings {
  std::optional<DesktopConfigLayer> layer;
  bool from_legacy = false;
};
boost::asio::awaitable<Result<UserSettings>> read_user_settings(const SettingsFilePaths& files);

// The steps of writing the user settings file, apart so that a test can make one fail.
struct SettingsWriteSteps {
  std::function<Status(const std::filesystem::path& dir)> make_directory;
  std::function<Status(const std::filesystem::path& file, std::string_view bytes)> write;
  std::function<Status(const std::filesystem::path& file)> remove;
};
// Creating directories with their parents, replacing the file atomically (0600), unlinking.
SettingsWriteSteps file_system_settings_steps();

// Writes `bytes` as the user settings file (replacing it whole). When the settings were read from
// the legacy place its directory is created first; after the write a file left at the legacy
// place is removed (a failure to remove it is not an error: the file written is the one read from
// then on, and the removal is tried again at the next write). A failure before or during the
// write leaves both files as they were.
Status write_user_settings(const SettingsFilePaths& files, std::string_view bytes, bool from_legacy,
                           const SettingsWriteSteps& steps = file_system_settings_steps());

// The environment layer, then the machine defaults, user and managed files, merged over the
// built-in defaults in the order defaults, machine, user, environment, `command_line`, managed.
boost::asio::awaitable<Result<DesktopConfigLayer>> load_desktop_config(
    SettingsFilePaths files, EnvSnapshot env, std::optional<DesktopConfigLayer> command_line);

}  // namespace kestro::desktop
