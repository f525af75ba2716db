#include "desktop/common/cli_args.hpp"

#include <fmt/format.h>
#include "base/ascii.hpp"

namespace kestro::desktop {
namespace {

using cli::Action;
using cli::Command;
using cli::Option;

Option flag(std::string id, std::string long_name, std::string help = {}, char short_name = 0) {
  Option o{.id = std::move(id), .long_name = std::move(long_name), .short_name = short_name};
  o.help = std::move(help);
  o.action = Action::SetTrue;
  o.parser = cli::boolean_parser();
  return o;
}

Option value(std::string id, std::string long_name, std::string value_name, cli::ValueParser parser,
             std::string help = {}) {
  Option o{.id = std::move(id), .long_name = std::move(long_name)};
  o.value_name = std::move(value_name);
  o.parser = std::move(parser);
  o.help = std::move(help);
  return o;
}

Option hidden(Option o) {
  o.hidden = true;
  return o;
}

Option with_env(Option o, std::string env) {
  o.env = std::move(env);
  return o;
}

Option required(Option o) {
  o.required = true;
  return o;
}

Option stack_domain_option() {
  return hidden(value("stack_domain", "stack-domain", "STACK_DOMAIN", cli::text_parser(),
                      "The domain suffix to use when connecting to the Kestro control plane"));
}

cli::ValueParser cert_format_parser() {
  return cli::typed_parser<CertFormat>(
      [](std::string_view text, bool) -> Result<CertFormat> {
        const std::string l = ascii::to_lower_copy(text);
        if (l == "pem") return CertFormat::Pem;
        if (l == "der") return CertFormat::Der;
        return cli::reject_value();  // the possible values are shown
      },
      {"pem", "der"});
}

// A signed integer accepted from 1 up to, but not including, 100.
cli::ValueParser refresh_percentage_parser() {
  return cli::typed_parser<uint8_t>([](std::string_view text, bool) -> Result<uint8_t> {
    auto v = cli::parse_signed(text);
    if (!v) return pass_error(v);
    if (*v < 1 || *v >= 100) return cli::reject_value(fmt::format("{} is not in 1..100", *v));
    return static_cast<uint8_t>(*v);
  });
}

constexpr std::string_view kConfigNames[] = {"log_level",
                                             "proxy_http_port",
                                             "stack_domain",
                                             "tenant_id",
                                             "tenant_login_client_id",
                                             "tenant_ping_interval_secs",
                                             "tenant_ping_timeout_secs"};

std::string long_name_of(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string value_name_of(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool is_integer_setting(std::string_view id) {
  return id == "proxy_http_port" || id == "tenant_ping_interval_secs" ||
         id == "tenant_ping_timeout_secs";
}

}  // namespace

cli::Command build_cli(std::string bin_name, std::shared_ptr<const cli::EnvironmentReading> env) {
  auto command = [&](std::string name, std::string about = {}) {
    Command c(std::move(name), env);
    if (!about.empty()) c.about(std::move(about));
    return c;
  };

  Command login = command("login", "Log into your Kestro tenant");
  login.add_option(stack_domain_option())
      .add_option(with_env(value("client_id", "client-id", "CLIENT_ID", cli::text_parser(),
                                 "The OIDC client ID provided by your Kestro admin"),
                           "KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID"))
      .add_option(flag("no_browser", "no-browser",
                       "Do not automatically open the authorize URL in your browser"));

  Command start = command("start", "Start the Kestro Desktop background services");
  start.add_option(
      hidden(value("http_proxy_port", "http-proxy-port", "HTTP_PROXY_PORT", cli::port_parser())));

  Command status = command("status", "See the current proxy and credential statuses");
  status.add_option(flag("verbose", "verbose",
                         "Include additional daemon details, such as process IDs and credential "
                         "storage",
                         'v'));

  Command stop = command("stop", "Stop the Kestro Desktop background services");
  stop.add_option(flag("verbose", "verbose", "Include additional diagnostic details", 'v'));

  Command ca = command("get-tenant-ca-cert",
                       "Fetch a tenant's root CA certificate and write it to stdout or a file");
  ca.long_about(
      "Fetch a tenant's root CA certificate and write it to stdout or a file.\n\nThe certificate "
      "must be added to the system/client trust store for TLS decryption of proxied traffic to "
      "succeed.");
  Option format = value("format", "format", "FORMAT", cert_format_parser(),
                        "The format for the certificate file. The default is 'pem'. If a filename "
                        "is given that ends with '.cer' or '.der' then the 'der' format is used");
  format.hide_possible_values = true;
  ca.add_option(stack_domain_option())
      .add_option(with_env(value("tenant_id", "tenant-id", "TENANT_ID", cli::text_parser()),
                           "KESTRO_TENANT_ID"))
      .add_option(value("file", "file", "PATH", cli::text_parser(),
                        "Write the certificate to this file instead of stdout"))
      .add_option(
          flag("overwrite", "overwrite", "If the named file exists, it will be overwritten"))
      .add_option(std::move(format));

  Command pristine = command(
      "pristine", "Remove your Kestro Desktop config files, log files, and stored credential key");

  Command config_get = command("get");
  config_get.add_option(flag("all", "all"));
  for (std::string_view id : kConfigNames) {
    config_get.add_option(flag(std::string(id), long_name_of(id)));
  }
  Command config_set = command("set");
  for (std::string_view id : kConfigNames) {
    config_set.add_option(value(std::string(id), long_name_of(id), value_name_of(id),
                                is_integer_setting(id) ? cli::i64_parser() : cli::text_parser()));
  }
  Command config = command("config");
  config.hide()
      .require_subcommand()
      .add_subcommand(std::move(config_get))
      .add_subcommand(std::move(config_set));

  Command env_cmd = command("env", "Write evaluatable environment variables to stdout");
  env_cmd.long_about(
      "Write evaluatable environment variables to stdout.\n\nBy default, uses the syntax of the "
      "current shell.");
  Option sh = flag("sh", "sh", "Use POSIX sh syntax");
  sh.conflicts_with = "pwsh";
  env_cmd.add_option(std::move(sh)).add_option(flag("pwsh", "pwsh", "Use PowerShell syntax"));

  Command shell =
      command("shell", "Start a subshell whose environment routes requests through Kestro Desktop");

  Command aws =
      command("aws", "Run the AWS CLI with its requests routed through the Kestro Desktop proxy");
  Option aws_args = value("args", "", "AWS_ARGS", cli::raw_text_parser(),
                          "The arguments to pass through to the AWS CLI");
  aws_args.action = Action::Append;
  aws_args.trailing = true;
  aws.add_option(flag("dry_run", "dry-run")).add_option(std::move(aws_args));
  Command tool = command(
      "tool", "Run a third-party tool with its environment configured to use Kestro Desktop");
  tool.require_subcommand().add_subcommand(std::move(aws));

  Command beta = command("beta", "Experimental commands that are subject to change");
  beta.require_subcommand()
      .add_subcommand(std::move(config))
      .add_subcommand(std::move(env_cmd))
      .add_subcommand(std::move(shell))
      .add_subcommand(std::move(tool));

  Command credential_daemon = command("start-credential-daemon");
  Option percentage = hidden(value("token_refresh_percentage", "token-refresh-percentage", "PCT",
                                   refresh_percentage_parser()));
  percentage.default_text = "80";
  credential_daemon.hide()
      .add_option(value("reply_to", "reply-to", "PATH", cli::raw_text_parser()))
      .add_option(with_env(std::move(percentage), "KESTRO_TOKEN_REFRESH_PERCENTAGE"));

  Command proxy = command("start-proxy");
  proxy.hide()
      .add_option(required(value("reply_to", "reply-to", "PATH", cli::raw_text_parser())))
      .add_option(required(hidden(
          value("http_proxy_port", "http-proxy-port", "HTTP_PROXY_PORT", cli::port_parser()))));

  Command root(std::string(kDisplayName), env);
  root.version(std::string(kVersion)).bin_name(std::move(bin_name)).require_subcommand();
  root.add_subcommand(std::move(login))
      .add_subcommand(command("logout", "Log out of your Kestro tenant"))
      .add_subcommand(std::move(start))
      .add_subcommand(std::move(status))
      .add_subcommand(std::move(stop))
      .add_subcommand(std::move(ca))
      .add_subcommand(std::move(pristine))
      .add_subcommand(std::move(beta))
      .add_subcommand(std::move(credential_daemon))
      .add_subcommand(std::move(proxy));
  return root;
}

namespace {

// Filling the records from a parse result. Each take names the field it fills; a field that must
// hold a value and received none is the missing-required-argument error.
class Filler {
 public:
  explicit Filler(cli::ParseResult& r) : r_(r) {}

  template <class T>
  std::optional<T> optional(std::string_view id) {
    return r_.take_one<T>(id);
  }
  Result<bool> flag(std::string_view id) {
    auto v = r_.take_one<bool>(id);
    if (!v) return missing(id);
    return *v;
  }
  template <class T>
  Result<T> required(std::string_view id) {
    auto v = r_.take_one<T>(id);
    if (!v) return missing(id);
    return std::move(*v);
  }

 private:
  static std::unexpected<Error> missing(std::string_view id) {
    return std::unexpected(cli::missing_required_argument(
        fmt::format("the following required argument was not provided: {}", id)));
  }
  cli::ParseResult& r_;
};

#define KESTRO_TRY_ASSIGN(target, expr) \
  do {                                  \
    auto _v = (expr);                   \
    if (!_v) return pass_error(_v);     \
    target = std::move(*_v);            \
  } while (0)

Error no_subcommand() {
  return Error(cli::CliError::MissingSubcommand,
               "a subcommand is required but one was not provided");
}

Error unknown_subcommand(std::string_view name) {
  return Error(cli::CliError::InvalidSubcommand,
               fmt::format("the subcommand '{}' wasn't recognized", name));
}

Result<ConfigCommand> fill_config(cli::ParseResult& r) {
  cli::ParseResult* sub = r.subcommand();
  if (sub == nullptr) return std::unexpected(no_subcommand());
  Filler f(*sub);
  if (r.subcommand_name() == "get") {
    ConfigGetArgs a;
    KESTRO_TRY_ASSIGN(a.all, f.flag("all"));
    bool* named[] = {&a.named.log_level,
                     &a.named.proxy_http_port,
                     &a.named.stack_domain,
                     &a.named.tenant_id,
                     &a.named.tenant_login_client_id,
                     &a.named.tenant_ping_interval_secs,
                     &a.named.tenant_ping_timeout_secs};
    for (size_t i = 0; i < std::size(kConfigNames); ++i) {
      KESTRO_TRY_ASSIGN(*named[i], f.flag(kConfigNames[i]));
    }
    return a;
  }
  if (r.subcommand_name() == "set") {
    ConfigSetArgs a;
    a.log_level = f.optional<std::string>("log_level");
    a.proxy_http_port = f.optional<int64_t>("proxy_http_port");
    a.stack_domain = f.optional<std::string>("stack_domain");
    a.tenant_id = f.optional<std::string>("tenant_id");
    a.tenant_login_client_id = f.optional<std::string>("tenant_login_client_id");
    a.tenant_ping_interval_secs = f.optional<int64_t>("tenant_ping_interval_secs");
    a.tenant_ping_timeout_secs = f.optional<int64_t>("tenant_ping_timeout_secs");
    return a;
  }
  return std::unexpected(unknown_subcommand(r.subcommand_name()));
}

Result<BetaCommand> fill_beta(cli::ParseResult& r) {
  cli::ParseResult* sub = r.subcommand();
  if (sub == nullptr) return std::unexpected(no_subcommand());
  const std::string& name = r.subcommand_name();
  Filler f(*sub);
  if (name == "config") {
    ConfigArgs a;
    KESTRO_TRY_ASSIGN(a.command, fill_config(*sub));
    return a;
  }
  if (name == "env") {
    EnvArgs a;
    KESTRO_TRY_ASSIGN(a.sh, f.flag("sh"));
    KESTRO_TRY_ASSIGN(a.pwsh, f.flag("pwsh"));
    return a;
  }
  if (name == "shell") return ShellArgs{};
  if (name == "tool") {
    cli::ParseResult* aws = sub->subcommand();
    if (aws == nullptr) return std::unexpected(no_subcommand());
    if (sub->subcommand_name() != "aws") {
      return std::unexpected(unknown_subcommand(sub->subcommand_name()));
    }
    Filler fa(*aws);
    ToolAwsArgs a;
    KESTRO_TRY_ASSIGN(a.dry_run, fa.flag("dry_run"));
    a.args = aws->take_many<std::string>("args").value_or(std::vector<std::string>{});
    return ToolArgs{a};
  }
  return std::unexpected(unknown_subcommand(name));
}

Result<DesktopCommand> fill_command(cli::ParseResult& r) {
  cli::ParseResult* sub = r.subcommand();
  if (sub == nullptr) return std::unexpected(no_subcommand());
  const std::string& name = r.subcommand_name();
  Filler f(*sub);
  if (name == "login") {
    LoginArgs a;
    a.stack_domain = f.optional<std::string>("stack_domain");
    a.client_id = f.optional<std::string>("client_id");
    KESTRO_TRY_ASSIGN(a.no_browser, f.flag("no_browser"));
    return a;
  }
  if (name == "logout") return Logout{};
  if (name == "start") return StartArgs{f.optional<uint16_t>("http_proxy_port")};
  if (name == "status" || name == "stop") {
    bool verbose = false;
    KESTRO_TRY_ASSIGN(verbose, f.flag("verbose"));
    if (name == "status") return StatusArgs{verbose};
    return StopArgs{verbose};
  }
  if (name == "get-tenant-ca-cert") {
    GetTenantCaCertArgs a;
    a.stack_domain = f.optional<std::string>("stack_domain");
    a.tenant_id = f.optional<std::string>("tenant_id");
    if (auto file = f.optional<std::string>("file")) a.file = std::filesystem::path(*file);
    KESTRO_TRY_ASSIGN(a.overwrite, f.flag("overwrite"));
    a.format = f.optional<CertFormat>("format");
    return a;
  }
  if (name == "pristine") return PristineArgs{};
  if (name == "beta") {
    BetaArgs a;
    KESTRO_TRY_ASSIGN(a.command, fill_beta(*sub));
    return a;
  }
  if (name == "start-credential-daemon") {
    StartCredentialDaemonArgs a;
    if (auto reply = f.optional<std::string>("reply_to"))
      a.reply_to = std::filesystem::path(*reply);
    KESTRO_TRY_ASSIGN(a.token_refresh_percentage, f.required<uint8_t>("token_refresh_percentage"));
    return a;
  }
  if (name == "start-proxy") {
    StartProxyArgs a;
    std::string reply;
    KESTRO_TRY_ASSIGN(reply, f.required<std::string>("reply_to"));
    a.reply_to = std::filesystem::path(reply);
    KESTRO_TRY_ASSIGN(a.http_proxy_port, f.required<uint16_t>("http_proxy_port"));
    return a;
  }
  return std::unexpected(unknown_subcommand(name));
}

}  // namespace

Result<DesktopCliArgs> parse_cli_args(std::span<const std::string> argv,
                                      std::shared_ptr<const cli::EnvironmentReading> env) {
  std::string bin_name =
      argv.empty() ? std::string("jxd") : std::filesystem::path(argv.front()).filename().string();
  std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);
  Command cli = build_cli(bin_name, env);
  auto parsed = cli.parse_or_exit(args);
  if (!parsed) return pass_error(parsed);
  auto command = fill_command(*parsed);
  if (!command) {
    // Rendered against a definition built anew, as a usage error of the root (each of these
    // errors has a usage error's exit code).
    Command again = build_cli(bin_name, env);
    return std::unexpected(Error(command.error().kind(), again.render(command.error())));
  }
  return DesktopCliArgs{GlobalArgs{}, std::move(*command)};
}

}  // namespace kestro::desktop
