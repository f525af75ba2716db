// get-tenant-ca-cert: the tenant's root CA certificate to standard output or a file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ascii.hpp"
#include "base/cli.hpp"
#include "base/fd_write.hpp"
#include "base/unicode.hpp"
#include "desktop/cli/commands.hpp"
#include "desktop/common/config.hpp"
#include "desktop/ipc/daemon_clients.hpp"
#include "desktop/cli/tenant_certs.hpp"

namespace kestro::desktop {

enum class TenantCaCommandError { Overwrite = 1, MissingTenant, Terminal, Create, Io };
constexpr std::string_view error_domain(TenantCaCommandError) { return "get_tenant_ca_cert"; }

CertFormat cert_format_for(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return CertFormat::Pem;
  const std::string ext = ascii::to_lower_copy(name.substr(dot + 1));
  return ext == "cer" || ext == "der" ? CertFormat::Der : CertFormat::Pem;
}

namespace {

std::string shown(const std::filesystem::path& p) {
  return unicode::to_valid_utf8_lossy(p.native());
}

Error io_error(int code) {
  return Error(TenantCaCommandError::Io,
               fmt::format("{} (os error {})", std::strerror(code), code));
}

class GetTenantCaCertCommand final : public Subcommand {
 public:
  GetTenantCaCertCommand(std::string url, std::optional<std::filesystem::path> file,
                         CertFormat format)
      : url_(std::move(url)), file_(std::move(file)), format_(format) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    if (format_ == CertFormat::Der && !file_ && ::isatty(STDOUT_FILENO)) {
      co_return fail(TenantCaCommandError::Terminal,
                     "Outputting a DER certificate to your terminal risks corrupting your "
                     "terminal: specify a filename or use the PEM format");
    }
    http::ClientSettings settings;
    Result<std::string> der = co_await download_tenant_ca_cert(url_, settings);
    if (!der) co_return pass_error(der);
    std::string bytes = format_ == CertFormat::Pem ? encode_certificate_pem(*der) : *der;
    if (!file_) {
      Status w = out.write(bytes);
      if (!w) co_return w;
      co_return out.flush();
    }
    Status written = write_file(bytes);
    if (!written) co_return written;
    std::string quoted = quote_posix(shown(*file_));
    std::string hint =
        format_ == CertFormat::Pem
            ? fmt::format(
                  "sudo cp {} /usr/local/share/ca-certificates/kestro-tenant-ca.crt && "
                  "sudo update-ca-certificates",
                  quoted)
            : fmt::format(
                  "sudo openssl x509 -inform der -in {} -out "
                  "/usr/local/share/ca-certificates/kestro-tenant-ca.crt && sudo "
                  "update-ca-certificates",
                  quoted);
    (void)out.write(fmt::format(
        "To trust this root CA certificate, you can run this command:\n    {}\n", hint));
    co_return Status{};
  }

 private:
  Status write_file(std::string_view bytes) const {
    int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return std::unexpected(Error::with_context(
          TenantCaCommandError::Create,
          fmt::format("Unable to create {} for the tenant CA certificate", shown(*file_)),
          io_error(errno)));
    }
    if (int e = write_fully(fd, bytes); e != 0) {
      ::close(fd);
      return std::unexpected(io_error(e));
    }
    if (::close(fd) != 0) return std::unexpected(io_error(errno));
    return {};
  }

  std::string url_;
  std::optional<std::filesystem::path> file_;
  CertFormat format_;
};

// The tenancy the credential daemon holds; every failure to learn it is silently none.
boost::asio::awaitable<std::optional<types::Tenancy>> daemon_tenancy(const DesktopPaths& paths) {
  std::filesystem::path path = paths.ipc_pipe_path(kCredentialDaemonPipe);
  std::shared_ptr<const Clocks> clocks = system_clocks();
  Result<std::unique_ptr<IpcConnection>> c = co_await connect_to_credential_daemon(path, clocks);
  if (!c) co_return std::nullopt;
  Result<CredentialStatus> status = co_await request_credential_status(**c);
  if (!status) co_return std::nullopt;
  co_return status->existing_tenancy;
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Subcommand>>> make_get_tenant_ca_cert_command(
    GetTenantCaCertArgs args, std::shared_ptr<const DesktopPaths> paths, const EnvSnapshot& env) {
  if (args.file) {
    struct stat st {};
    if (::stat(args.file->c_str(), &st) == 0 && !args.overwrite) {
      co_return fail(TenantCaCommandError::Overwrite,
                     fmt::format("You must specify --overwrite if you intend to overwrite {}",
                                 shown(*args.file)));
    }
  }
  DesktopConfigLayer cli;
  cli.tenant = DesktopTenantConfig{};
  cli.tenant->id = args.tenant_id;
  if (args.stack_domain) {
    DesktopConfigLayer domain;
    domain.tenant = DesktopTenantConfig{};
    domain.tenant->stack_domain = args.stack_domain;
    cli.merge(domain);
  }
  SettingsFilePaths files = settings_file_paths(*paths);
  std::optional<DesktopConfigLayer> cli_layer(std::move(cli));
  Result<DesktopConfigLayer> merged = co_await load_desktop_config(files, env, cli_layer);
  if (!merged) co_return pass_error(merged);
  std::optional<types::Tenancy> from_daemon = co_await daemon_tenancy(*paths);
  const DesktopTenantConfig tenant = merged->tenant.value_or(DesktopTenantConfig{});
  std::optional<std::string> tenant_id = tenant.id     ? tenant.id
                                         : from_daemon ? std::optional(from_daemon->tenant)
                                                       : std::nullopt;
  if (!tenant_id) co_return fail(TenantCaCommandError::MissingTenant, "Missing tenant ID");
  std::string stack_domain = tenant.stack_domain ? *tenant.stack_domain
                             : from_daemon && from_daemon->tenant == *tenant_id
                                 ? from_daemon->stack_domain
                                 : std::string(kDefaultStackDomain);
  CertFormat format = args.format ? *args.format
                      : args.file ? cert_format_for(*args.file)
                                  : CertFormat::Pem;
  types::Tenancy tenancy{*tenant_id, stack_domain};
  co_return std::make_unique<GetTenantCaCertCommand>(tenancy.root_ca_base_url() + "/api/v1/root-ca",
                                                     args.file, format);
}

}  // namespace kestro::desktop
