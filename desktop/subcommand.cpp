#include "desktop/subcommand.hpp"

#include "desktop/login.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "desktop/daemon_startup.hpp"
#include "types/overloaded.hpp"
#include "base/unicode.hpp"

namespace kestro::desktop {

Status StdoutOutput::write(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return fail(fmt::format("failed writing to standard output: {}", std::strerror(errno)));
  }
  return {};
}

Status StdoutOutput::flush() {
  if (std::fflush(stdout) != 0) {
    return fail(fmt::format("failed flushing standard output: {}", std::strerror(errno)));
  }
  return {};
}

EnvSnapshot collect_environment(char** environment) {
  EnvSnapshot snapshot;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = text.substr(0, eq);
    if (!unicode::is_valid_utf8(name)) continue;
    if (name.starts_with("KESTRO_") || name == "SHELL" || name == "PSModulePath") {
      snapshot.insert_or_assign(std::string(name), std::string(text.substr(eq + 1)));
    }
  }
  return snapshot;
}

namespace {

// A sub-command whose handler this build does not have yet.
class UnavailableCommand final : public Subcommand {
 public:
  explicit UnavailableCommand(std::string name) : name_(std::move(name)) {}
  boost::asio::awaitable<Status> run(OutputWriting&) const override {
    co_return fail(fmt::format("the '{}' command is not available in this build", name_));
  }

 private:
  std::string name_;
};

std::unique_ptr<Subcommand> unavailable(std::string name) {
  return std::make_unique<UnavailableCommand>(std::move(name));
}

// `logout`: nothing to prepare; the run asks the credential daemon to forget the credentials.
class LogoutSubcommand final : public Subcommand {
 public:
  explicit LogoutSubcommand(std::shared_ptr<const DesktopPaths> paths) : paths_(std::move(paths)) {}
  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    Status done = co_await logout_command(paths_, out, system_clocks());
    co_return done;
  }

 private:
  std::shared_ptr<const DesktopPaths> paths_;
};

std::string beta_name(const BetaArgs& beta) {
  return std::visit(types::Overloaded{[](const ConfigArgs& c) {
                                 return std::string(std::holds_alternative<ConfigGetArgs>(c.command)
                                                        ? "beta config get"
                                                        : "beta config set");
                               },
                               [](const EnvArgs&) { return std::string("beta env"); },
                               [](const ShellArgs&) { return std::string("beta shell"); },
                               [](const ToolArgs&) { return std::string("beta tool aws"); }},
                    beta.command);
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Subcommand>>> dispatch_subcommand(
    const DesktopCommand& command, std::shared_ptr<const DesktopPaths> paths,
    const EnvSnapshot& env) {
  auto built = std::visit<Result<std::unique_ptr<Subcommand>>>(
      types::Overloaded{
          [](const LoginArgs&) { return unavailable("login"); },
          [&](const Logout&) -> Result<std::unique_ptr<Subcommand>> {
            return std::unique_ptr<Subcommand>(std::make_unique<LogoutSubcommand>(paths));
          },
          [&](const StartArgs& a) { return make_start_command(a, paths, env); },
          [](const StatusArgs&) { return unavailable("status"); },
          [](const StopArgs&) { return unavailable("stop"); },
          [](const GetTenantCaCertArgs&) { return unavailable("get-tenant-ca-cert"); },
          [](const PristineArgs&) { return unavailable("pristine"); },
          [](const BetaArgs& beta) { return unavailable(beta_name(beta)); },
          [&](const StartCredentialDaemonArgs& a) {
            return make_start_credential_daemon_command(a, paths, env);
          },
          [&](const StartProxyArgs& a) { return make_start_proxy_command(a, paths, env); },
      },
      command);
  co_return std::move(built);
}

}  // namespace kestro::desktop
