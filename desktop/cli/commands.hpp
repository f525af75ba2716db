#pragma once
// The sub-command objects that the dispatch builds (subcommand.cpp), one constructor each.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "desktop/common/cli_args.hpp"
#include "desktop/common/child.hpp"
#include "desktop/store/credential_storage.hpp"
#include "desktop/common/paths.hpp"
#include "desktop/common/shell.hpp"
#include "desktop/common/subcommand.hpp"

namespace kestro::desktop {

std::unique_ptr<Subcommand> make_config_get_command(ConfigGetArgs args,
                                                    std::shared_ptr<const DesktopPaths> paths,
                                                    const EnvSnapshot& env);
std::unique_ptr<Subcommand> make_config_set_command(ConfigSetArgs args,
                                                    std::shared_ptr<const DesktopPaths> paths);

}  // namespace kestro::desktop

namespace kestro::desktop {

std::unique_ptr<Subcommand> make_status_command(StatusArgs args,
                                                std::shared_ptr<const DesktopPaths> paths);
std::unique_ptr<Subcommand> make_stop_command(StopArgs args,
                                              std::shared_ptr<const DesktopPaths> paths);

// The instant in the machine's local time zone as RFC 3339 with whole seconds and a numeric
// offset ("+00:00", never "Z").
std::string local_rfc3339(SystemTime time);

}  // namespace kestro::desktop

namespace kestro::desktop {

std::unique_ptr<Subcommand> make_env_command(EnvArgs args,
                                             std::shared_ptr<const DesktopPaths> paths,
                                             const EnvSnapshot& env);
std::unique_ptr<Subcommand> make_shell_command(std::shared_ptr<const DesktopPaths> paths,
                                               const EnvSnapshot& env);
std::unique_ptr<Subcommand> make_tool_aws_command(ToolAwsArgs args,
                                                  std::shared_ptr<const DesktopPaths> paths);

// The text of beta env for the proxy URL: four "export NAME='url';" lines for sh, two
// "$env:NAME = 'url';" lines for PowerShell.
std::string env_lines(ShellSyntax syntax, std::string_view proxy_url);

// Every character but A-Z, a-z, 0-9 and "-" becomes "_" (per Unicode scalar value).
std::string sanitize_file_name_part(std::string_view text);

// Hands the terminal to the child, then ends the process with its status (the child's exit code,
// 128 + n after signal n, 1 when it could not be started). Only standard output is flushed.
[[noreturn]] void run_child_and_exit(const ChildCommand& command, std::string_view failure_message);

}  // namespace kestro::desktop

namespace kestro::desktop {

// Settles the URL, output file and format (no download yet); may fail.
boost::asio::awaitable<Result<std::unique_ptr<Subcommand>>> make_get_tenant_ca_cert_command(
    GetTenantCaCertArgs args, std::shared_ptr<const DesktopPaths> paths, const EnvSnapshot& env);

// The format a file name asks for: DER for the extensions "cer" and "der" (any ASCII case),
// PEM otherwise.
CertFormat cert_format_for(const std::filesystem::path& file);

}  // namespace kestro::desktop

namespace kestro::desktop {

struct FoundFile {
  std::string path;
  std::optional<SystemTime> modified;
};

// Every file under the directories (links listed with their target's time, never walked into;
// a missing directory adds nothing), ordered by path component by component.
Result<std::vector<FoundFile>> collect_user_files(const std::vector<std::filesystem::path>& dirs);

// The "Last Modified"/"Path" table, columns padded to the widest cell plus two spaces.
std::string found_files_table(const std::vector<FoundFile>& files, SystemTime now);

// `keys` is the credential store of the paths (`credential_storage_for`): its key is removed.
std::unique_ptr<Subcommand> make_pristine_command(std::shared_ptr<const DesktopPaths> paths,
                                                  std::shared_ptr<CredentialStorage> keys,
                                                  std::FILE* input = stdin);

}  // namespace kestro::desktop
