// pristine: stop the daemons, list what would go, ask once, then remove the credential key and
// the user's configuration and log directories. System files are listed and kept.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "base/unicode.hpp"
#include "desktop/cli/commands.hpp"
#include "desktop/common/shell.hpp"

namespace kestro::desktop {
namespace fs = std::filesystem;

enum class PristineError { Walk = 1, Key };
constexpr std::string_view error_domain(PristineError) { return "pristine"; }

namespace {

std::string shown(const fs::path& p) { return unicode::to_valid_utf8_lossy(p.native()); }

Status collect_dir_files(const fs::path& dir, std::vector<FoundFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(Error::with_context(PristineError::Walk,
                                               "Unable to read directory " + shown(dir),
                                               Error(PristineError::Walk, ec.message())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return std::unexpected(Error::with_context(PristineError::Walk,
                                                 "Unable to read a directory entry",
                                                 Error(PristineError::Walk, ec.message())));
    }
    const fs::path path = it->path();
    if (!unicode::is_valid_utf8(path.native())) {
      return fail(PristineError::Walk, "Encountered a non-UTF-8 file system path: " + shown(path));
    }
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISDIR(link.st_mode)) {
      if (Status s = collect_dir_files(path, out); !s) return s;
      continue;
    }
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) continue;  // a dangling link: left out
    out.push_back({path.string(), SystemTime(std::chrono::seconds(target.st_mtim.tv_sec) +
                                             std::chrono::nanoseconds(target.st_mtim.tv_nsec))});
  }
  if (ec) {
    return std::unexpected(Error::with_context(PristineError::Walk,
                                               "Unable to read a directory entry",
                                               Error(PristineError::Walk, ec.message())));
  }
  return {};
}

std::string date_text(const std::optional<SystemTime>& modified, SystemTime now) {
  if (!modified) return "unknown";
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *modified).count();
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(*modified));
  std::tm local{};
  localtime_r(&t, &local);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (age < 31622400) {
    int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    return fmt::format("{} {:>2}, {:02}:{:02}{}", kMonths[local.tm_mon], local.tm_mday, hour,
                       local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
  }
  return fmt::format("{} {:>2}, {}", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
}

}  // namespace

Result<std::vector<FoundFile>> collect_user_files(const std::vector<fs::path>& dirs) {
  std::vector<FoundFile> out;
  for (const fs::path& dir : dirs) {
    if (Status s = collect_dir_files(dir, out); !s) return pass_error(s);
  }
  std::sort(out.begin(), out.end(), [](const FoundFile& a, const FoundFile& b) {
    return fs::path(a.path) < fs::path(b.path);
  });
  return out;
}

std::string found_files_table(const std::vector<FoundFile>& files, SystemTime now) {
  std::vector<std::pair<std::string, std::string>> rows{{"  Last Modified", "Path"}};
  for (const FoundFile& f : files) rows.emplace_back("  " + date_text(f.modified, now), f.path);
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, unicode::to_valid_utf8_lossy(r.first).size());
  std::string out = "\nThe following files were found:\n\n";
  for (const auto& [date, path] : rows) {
    out += date;
    out.append(width + 2 - date.size(), ' ');
    out += path;
    out += '\n';
  }
  return out;
}

namespace {

class PristineCommand final : public Subcommand {
 public:
  PristineCommand(std::shared_ptr<const DesktopPaths> paths,
                  std::shared_ptr<CredentialStorage> keys, std::FILE* input)
      : paths_(std::move(paths)), keys_(std::move(keys)), input_(input) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    Result<fs::path> config_dir = paths_->ensure_user_config_dir();
    if (!config_dir) co_return pass_error(config_dir);
    Status w = out.write("Stopping background processes.\n");
    if (!w) co_return w;
    std::unique_ptr<Subcommand> stop = make_stop_command(StopArgs{false}, paths_);
    Status stopped = co_await stop->run(out);
    if (!stopped) co_return stopped;

    SettingsFilePaths files = settings_file_paths(*paths_);
    std::vector<FoundFile> system;
    for (const fs::path& p : {files.default_settings, files.managed_settings}) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) continue;
      system.push_back({shown(p), SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec))});
    }
    SystemTime now = system_clocks()->wall_now();
    w = out.write(system.empty()
                      ? std::string("\nNo system configuration files found.\n")
                      : found_files_table(system, now) +
                            "\nThese system configuration files will be retained because they "
                            "are used by all users.\n");
    if (!w) co_return w;

    // The settings and logs of earlier versions (and the credential file) live in the data
    // directory's Config and Logs: both places go.
    std::vector<fs::path> dirs{paths_->user_config_dir(), paths_->legacy_user_config_dir(),
                               paths_->logs_dir(), paths_->legacy_logs_dir()};
    Result<std::vector<FoundFile>> user = collect_user_files(dirs);
    if (!user) co_return pass_error(user);
    if (user->empty()) co_return out.write("No files to remove.\n");
    w = out.write(found_files_table(*user, now) +
                  "\nThis will permanently delete all of the paths listed above.\n");
    if (!w) co_return w;
    // A credential file that cannot be read (a half-written one, say) names no key: the files
    // listed are still removed, so that this command is always the way back to a clean state.
    Result<std::optional<CredentialKeyLocation>> key = keys_->key_location();
    if (!key) {
      w =
          out.write(fmt::format("\nThe credential encryption key cannot be identified ({}); it is "
                                "left in place.\n\n",
                                format_error_chain(key.error())));
      if (!w) co_return w;
      key = std::optional<CredentialKeyLocation>();
    } else if (*key) {
      w = out.write(
          fmt::format("\nIt will also remove the credential encryption key \"{}\" from {}.\n\n",
                      (*key)->key_name, (*key)->storage_description));
      if (!w) co_return w;
    }
    Result<bool> yes = confirm(out, "Continue?", input_);
    if (!yes) co_return pass_error(yes);
    if (!*yes) co_return out.write("Aborted. Nothing was removed.\n");
    if (*key) {
      Status removed = keys_->remove_key();
      if (!removed) {
        co_return std::unexpected(Error::with_context(
            PristineError::Key, "Failed to remove the credential encryption key",
            std::move(removed.error())));
      }
      w = out.write(fmt::format("Removed the credential encryption key from {}\n",
                                (*key)->storage_description));
      if (!w) co_return w;
    }
    w = out.write("Removing files...\n");
    if (!w) co_return w;
    for (const fs::path& dir : dirs) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        (void)out.write(
            fmt::format("Unable to remove {}: Unable to remove directory\n", shown(dir)));
      }
    }
    co_return out.write("Done.\n");
  }

 private:
  std::shared_ptr<const DesktopPaths> paths_;
  std::shared_ptr<CredentialStorage> keys_;
  std::FILE* input_;
};

}  // namespace

std::unique_ptr<Subcommand> make_pristine_command(std::shared_ptr<const DesktopPaths> paths,
                                                  std::shared_ptr<CredentialStorage> keys,
                                                  std::FILE* input) {
  return std::make_unique<PristineCommand>(std::move(paths), std::move(keys), input);
}

}  // namespace kestro::desktop
