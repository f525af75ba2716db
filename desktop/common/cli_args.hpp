#pragma once
// The jxd command line: the argument records of every sub-command, the command tree with its
// help texts (`build_cli`) and the parse into the records (`parse_cli_args`).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/cli.hpp"

namespace kestro::desktop {

inline constexpr std::string_view kProductName = "KestroDesktop";
inline constexpr std::string_view kDisplayName = "Kestro Desktop";
inline constexpr std::string_view kVersion = "1.35.6259";

struct GlobalArgs {
  friend bool operator==(const GlobalArgs&, const GlobalArgs&) = default;
};

struct LoginArgs {
  std::optional<std::string> stack_domain;
  std::optional<std::string> client_id;
  bool no_browser = false;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};

// `logout` has no options.
struct Logout {
  friend bool operator==(const Logout&, const Logout&) = default;
};

struct StartArgs {
  std::optional<uint16_t> http_proxy_port;
  friend bool operator==(const StartArgs&, const StartArgs&) = default;
};

struct StatusArgs {
  bool verbose = false;
  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};

struct StopArgs {
  bool verbose = false;
  friend bool operator==(const StopArgs&, const StopArgs&) = default;
};

enum class CertFormat : uint8_t { Pem, Der };

struct GetTenantCaCertArgs {
  std::optional<std::string> stack_domain;
  std::optional<std::string> tenant_id;
  std::optional<std::filesystem::path> file;
  bool overwrite = false;
  std::optional<CertFormat> format;
  friend bool operator==(const GetTenantCaCertArgs&, const GetTenantCaCertArgs&) = default;
};

struct PristineArgs {
  friend bool operator==(const PristineArgs&, const PristineArgs&) = default;
};

struct ConfigGetNamedArgs {
  bool log_level = false;
  bool proxy_http_port = false;
  bool stack_domain = false;
  bool tenant_id = false;
  bool tenant_login_client_id = false;
  bool tenant_ping_interval_secs = false;
  bool tenant_ping_timeout_secs = false;
  friend bool operator==(const ConfigGetNamedArgs&, const ConfigGetNamedArgs&) = default;
};

struct ConfigGetArgs {
  bool all = false;
  ConfigGetNamedArgs named;
  friend bool operator==(const ConfigGetArgs&, const ConfigGetArgs&) = default;
};

struct ConfigSetArgs {
  std::optional<std::string> log_level;
  std::optional<int64_t> proxy_http_port;
  std::optional<std::string> stack_domain;
  std::optional<std::string> tenant_id;
  std::optional<std::string> tenant_login_client_id;
  std::optional<int64_t> tenant_ping_interval_secs;
  std::optional<int64_t> tenant_ping_timeout_secs;
  friend bool operator==(const ConfigSetArgs&, const ConfigSetArgs&) = default;
};

using ConfigCommand = std::variant<ConfigGetArgs, ConfigSetArgs>;
struct ConfigArgs {
  ConfigCommand command;
  friend bool operator==(const ConfigArgs&, const ConfigArgs&) = default;
};

struct EnvArgs {
  bool sh = false;
  bool pwsh = false;
  friend bool operator==(const EnvArgs&, const EnvArgs&) = default;
};

struct ShellArgs {
  friend bool operator==(const ShellArgs&, const ShellArgs&) = default;
};

struct ToolAwsArgs {
  bool dry_run = false;
  std::vector<std::string> args;  // as the operating system handed them over
  friend bool operator==(const ToolAwsArgs&, const ToolAwsArgs&) = default;
};

using ToolCommand = std::variant<ToolAwsArgs>;
struct ToolArgs {
  ToolCommand command;
  friend bool operator==(const ToolArgs&, const ToolArgs&) = default;
};

using BetaCommand = std::variant<ConfigArgs, EnvArgs, ShellArgs, ToolArgs>;
struct BetaArgs {
  BetaCommand command;
  friend bool operator==(const BetaArgs&, const BetaArgs&) = default;
};

struct StartCredentialDaemonArgs {
  std::optional<std::filesystem::path> reply_to;
  uint8_t token_refresh_percentage = 80;  // 1 to 99
  friend bool operator==(const StartCredentialDaemonArgs&,
                         const StartCredentialDaemonArgs&) = default;
};

struct StartProxyArgs {
  std::filesystem::path reply_to;
  uint16_t http_proxy_port = 0;
  friend bool operator==(const StartProxyArgs&, const StartProxyArgs&) = default;
};

// In the order of the root's help page.
using DesktopCommand =
    std::variant<LoginArgs, Logout, StartArgs, StatusArgs, StopArgs, GetTenantCaCertArgs,
                 PristineArgs, BetaArgs, StartCredentialDaemonArgs, StartProxyArgs>;

struct DesktopCliArgs {
  GlobalArgs global_args;
  DesktopCommand command;
};

// The complete command tree. Options with an environment variable read it from `env` now.
// `bin_name` is the file name of the started executable, which usage lines show.
cli::Command build_cli(std::string bin_name, std::shared_ptr<const cli::EnvironmentReading> env);

// Parses the process arguments (`argv[0]` is the program's path). Help and version requests and
// command-line errors come back as an error whose message is the text to print: the process
// ends with `cli::exit_code(error)`, printing to standard output when that is 0.
Result<DesktopCliArgs> parse_cli_args(std::span<const std::string> argv,
                                      std::shared_ptr<const cli::EnvironmentReading> env);

}  // namespace kestro::desktop
