// beta env, beta shell and beta tool aws: tools pointed at the local proxy.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cli.hpp"
#include "base/fd_write.hpp"
#include "base/unicode.hpp"
#include "desktop/cli/commands.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/cli/tenant_certs.hpp"

namespace kestro::desktop {

enum class LaunchError { Login = 1, Write };
constexpr std::string_view error_domain(LaunchError) { return "desktop_launch"; }

std::string env_lines(ShellSyntax syntax, std::string_view proxy_url) {
  std::string out;
  if (syntax == ShellSyntax::Sh) {
    for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
      out += fmt::format("export {}={};\n", name, quote_posix(proxy_url));
    }
  } else {
    std::string quoted;
    for (char c : proxy_url) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    for (std::string_view name : {"HTTP_PROXY", "HTTPS_PROXY"}) {
      out += fmt::format("$env:{} = '{}';\n", name, quoted);
    }
  }
  return out;
}

std::string sanitize_file_name_part(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto d = unicode::decode_utf8(text, i);
    char c = text[i];
    bool keep = d.length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '-');
    out += keep ? c : '_';
    i += d.length == 0 ? 1 : d.length;
  }
  return out;
}

void run_child_and_exit(const ChildCommand& command, std::string_view failure_message) {
  int code = run_child(command, failure_message);
  std::fflush(stdout);
  std::_Exit(code);
}

namespace {

std::string proxy_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

class EnvCommand final : public Subcommand {
 public:
  EnvCommand(std::shared_ptr<const DesktopPaths> paths, ShellSyntax syntax)
      : paths_(std::move(paths)), syntax_(syntax) {}
  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    // Arguments of awaited calls are named locals: g++ 12 may destroy temporaries there twice.
    std::filesystem::path proxy_path = paths_->ipc_pipe_path(kProxyDaemonPipe);
    std::shared_ptr<const Clocks> clocks = system_clocks();
    Result<uint16_t> port = co_await get_proxy_http_port(proxy_path, clocks);
    if (!port) co_return pass_error(port);
    co_return out.write(env_lines(syntax_, proxy_url(*port)));
  }

 private:
  std::shared_ptr<const DesktopPaths> paths_;
  ShellSyntax syntax_;
};

class ShellCommand final : public Subcommand {
 public:
  ShellCommand(std::shared_ptr<const DesktopPaths> paths, EnvSnapshot env)
      : paths_(std::move(paths)), env_(std::move(env)) {}
  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    // Arguments of awaited calls are named locals: g++ 12 may destroy temporaries there twice.
    std::filesystem::path proxy_path = paths_->ipc_pipe_path(kProxyDaemonPipe);
    std::shared_ptr<const Clocks> clocks = system_clocks();
    Result<uint16_t> port = co_await get_proxy_http_port(proxy_path, clocks);
    if (!port) co_return pass_error(port);
    DetectedShell shell = detect_shell_posix(env_, login_shell_of_user());
    std::string url = proxy_url(*port);
    ChildCommand child{
        shell.program,
        {},
        {{"HTTPS_PROXY", url}, {"HTTP_PROXY", url}, {"https_proxy", url}, {"http_proxy", url}}};
    Status flushed = out.flush();
    if (!flushed) co_return flushed;
    std::fputs("Entering Kestro Desktop shell. Type 'exit' to return.\n", stderr);
    run_child_and_exit(child, "Unable to start your shell");
    co_return Status{};
  }

 private:
  std::shared_ptr<const DesktopPaths> paths_;
  EnvSnapshot env_;
};

constexpr std::string_view kLoginHint = "Log in using the command: jxd login";
constexpr std::string_view kAwsPlaceholder = "kestro-placeholder";

Error io_error(int code) {
  return Error(LaunchError::Write, fmt::format("{} (os error {})", std::strerror(code), code));
}

// Writes the bundle under a temporary name in the same directory and renames it into place, so a
// failed or interrupted write never leaves a partial bundle under the name later runs trust.
Status write_bundle_atomically(const std::filesystem::path& path, std::string_view text) {
  auto suffix = random_alphanumeric(8);
  if (!suffix) return pass_error(suffix);
  std::filesystem::path temp = path;
  temp += ".tmp-" + *suffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(io_error(errno));
  int err = write_fully(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(io_error(err));
  }
  return {};
}

class ToolAwsCommand final : public Subcommand {
 public:
  ToolAwsCommand(ToolAwsArgs args, std::shared_ptr<const DesktopPaths> paths)
      : args_(std::move(args)), paths_(std::move(paths)) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    Result<types::Tenancy> tenancy = co_await logged_in_tenancy();
    if (!tenancy) co_return pass_error(tenancy);
    // Arguments of awaited calls are named locals: g++ 12 may destroy temporaries there twice.
    std::filesystem::path proxy_path = paths_->ipc_pipe_path(kProxyDaemonPipe);
    std::shared_ptr<const Clocks> clocks = system_clocks();
    Result<uint16_t> port = co_await get_proxy_http_port(proxy_path, clocks);
    if (!port) co_return pass_error(port);
    Result<std::filesystem::path> dir = paths_->ensure_user_config_dir();
    if (!dir) co_return pass_error(dir);
    std::filesystem::path bundle =
        *dir / fmt::format("ca_root_{}_{}.pem", sanitize_file_name_part(tenancy->tenant),
                           sanitize_file_name_part(tenancy->stack_domain));
    struct stat st {};
    if (::stat(bundle.c_str(), &st) != 0) {
      std::string url = tenancy->root_ca_base_url() + "/api/v1/root-ca";
      http::ClientSettings settings;
      Result<std::string> der = co_await download_tenant_ca_cert(url, settings);
      if (!der) co_return pass_error(der);
      Status written = write_bundle_atomically(bundle, encode_certificate_pem(*der));
      if (!written) {
        co_return std::unexpected(
            Error::with_context(LaunchError::Write,
                                fmt::format("Unable to write the tenant CA certificate to {}",
                                            unicode::to_valid_utf8_lossy(bundle.native())),
                                std::move(written.error())));
      }
    }
    ChildCommand child{"aws",
                       args_.args,
                       {{"HTTPS_PROXY", proxy_url(*port)},
                        {"AWS_ACCESS_KEY_ID", std::string(kAwsPlaceholder)},
                        {"AWS_SECRET_ACCESS_KEY", std::string(kAwsPlaceholder)},
                        {"AWS_CA_BUNDLE", bundle.string()}}};
    if (args_.dry_run) {
      // Printed for a POSIX shell, this platform's shells.
      std::vector<std::pair<std::string, std::string>> shown = child.env;
      std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
        return unicode::to_lower_full(a.first) < unicode::to_lower_full(b.first);
      });
      std::string text;
      for (const auto& [name, value] : shown) {
        text += fmt::format("{}={}\n", name, quote_posix(unicode::to_valid_utf8_lossy(value)));
      }
      text += "aws";
      for (const std::string& a : args_.args) {
        text += " " + quote_posix(unicode::to_valid_utf8_lossy(a));
      }
      (void)out.write(text + "\n");
      co_return Status{};
    }
    Status flushed = out.flush();
    if (!flushed) co_return flushed;
    run_child_and_exit(child,
                       "Unable to run the AWS CLI: Check that 'aws' is installed and in your PATH");
    co_return Status{};
  }

 private:
  boost::asio::awaitable<Result<types::Tenancy>> logged_in_tenancy() const {
    std::filesystem::path path = paths_->ipc_pipe_path(kCredentialDaemonPipe);
    std::shared_ptr<const Clocks> clocks = system_clocks();
    Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_credential_daemon(path, clocks);
    if (!c) {
      co_return std::unexpected(Error::with_context(
          LaunchError::Login,
          "Unable to reach the credential daemon: Start it using the command: jxd start",
          std::move(c.error())));
    }
    Result<CredentialStatus> status = co_await request_credential_status(**c);
    if (!status) co_return pass_error(status);
    c->reset();
    if (!status->token_expires_at) {
      co_return fail(LaunchError::Login, fmt::format("Missing user credential: {}", kLoginHint));
    }
    if (*status->token_expires_at < system_clocks()->wall_now() + std::chrono::seconds(2)) {
      co_return fail(LaunchError::Login,
                     fmt::format("Your user credential expired at {}: {}",
                                 local_rfc3339(*status->token_expires_at), kLoginHint));
    }
    if (!status->existing_tenancy) {
      co_return fail(LaunchError::Login,
                     fmt::format("Unable to determine your Kestro tenant: {}", kLoginHint));
    }
    co_return std::move(*status->existing_tenancy);
  }

  ToolAwsArgs args_;
  std::shared_ptr<const DesktopPaths> paths_;
};

}  // namespace

std::unique_ptr<Subcommand> make_env_command(EnvArgs args,
                                             std::shared_ptr<const DesktopPaths> paths,
                                             const EnvSnapshot& env) {
  ShellSyntax syntax = args.sh     ? ShellSyntax::Sh
                       : args.pwsh ? ShellSyntax::PowerShell
                                   : detect_shell_posix(env, login_shell_of_user()).syntax;
  return std::make_unique<EnvCommand>(std::move(paths), syntax);
}

std::unique_ptr<Subcommand> make_shell_command(std::shared_ptr<const DesktopPaths> paths,
                                               const EnvSnapshot& env) {
  return std::make_unique<ShellCommand>(std::move(paths), env);
}

std::unique_ptr<Subcommand> make_tool_aws_command(ToolAwsArgs args,
                                                  std::shared_ptr<const DesktopPaths> paths) {
  return std::make_unique<ToolAwsCommand>(std::move(args), std::move(paths));
}

}  // namespace kestro::desktop
