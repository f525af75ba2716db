#include "desktop/common/paths.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/unicode.hpp"

namespace kestro::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemConfigDir = "/etc/kestro/desktop";

Result<fs::path> home_directory(const cli::EnvironmentReading& env) {
  if (auto home = env.read("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return fail(PathsError::HomeDirectory, "Unable to determine the user's home directory.");
}

// `$<variable>/KestroDesktop`, or `<home>/<fallback>/KestroDesktop`.
Result<fs::path> xdg_dir(const cli::EnvironmentReading& env, std::string_view variable,
                         const fs::path& fallback) {
  if (auto xdg = env.read(variable); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / "KestroDesktop";
  }
  auto home = home_directory(env);
  if (!home) return pass_error(home);
  return *home / fallback / "KestroDesktop";
}

Status ensure_utf8_path(const fs::path& path) {
  if (unicode::is_valid_utf8(path.native())) return {};
  return fail(PathsError::NotUtf8, "Encountered non-UTF-8 file system path: " +
                                       unicode::to_valid_utf8_lossy(path.native()));
}

// A runtime base that is a directory of this user (not a link).
bool own_directory(const fs::path& dir, uid_t uid) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

fs::path ipc_pipe_dir(const cli::EnvironmentReading& env) {
  uid_t uid = geteuid();
  // XDG_RUNTIME_DIR names the user's runtime directory (/run/user/<uid> on a systemd host).
  if (auto xdg = env.read("XDG_RUNTIME_DIR");
      xdg && !xdg->empty() && xdg->front() == '/' && own_directory(*xdg, uid)) {
    return fs::path(*xdg) / "kestro_desktop";
  }
  fs::path run = fs::path("/run/user") / std::to_string(uid);
  if (own_directory(run, uid)) return run / "kestro_desktop";
  return fs::path(fmt::format("/tmp/kestro_desktop-{}", uid));
}

Result<fs::path> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return fail(PathsError::CreateDirectory,
                fmt::format("{}: {}", unicode::to_valid_utf8_lossy(dir.native()), ec.message()));
  }
  return dir;
}

}  // namespace

Result<fs::path> DesktopPaths::ensure_logs_dir() const { return ensure_dir(logs_dir_); }
Result<fs::path> DesktopPaths::ensure_user_config_dir() const {
  return ensure_dir(user_config_dir_);
}

fs::path DesktopPaths::credential_file() const {
  return legacy_user_config_dir() / "credentials.json";
}

fs::path DesktopPaths::ipc_pipe_path(std::string_view pipe_name) const {
  return ipc_dir_ / pipe_name;
}

std::vector<fs::path> DesktopPaths::legacy_ipc_pipe_paths(std::string_view pipe_name) const {
  return {fs::path("/tmp/kestro_desktop") / pipe_name};
}

Result<fs::path> DesktopPaths::new_reply_pipe_path() const {
  auto suffix = random_alphanumeric(16);
  if (!suffix) return pass_error(suffix);
  return ipc_dir_ / *suffix;
}

Result<DesktopPaths> desktop_paths(const cli::EnvironmentReading& env) {
  auto user_config = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
  if (!user_config) return pass_error(user_config);
  if (Status s = ensure_utf8_path(*user_config); !s) return pass_error(s);
  auto state = xdg_dir(env, "XDG_STATE_HOME", fs::path(".local") / "state");
  if (!state) {
    return std::unexpected(
        Error::with_context("Unable to determine path to logs.", std::move(state.error())));
  }
  fs::path logs = *state / "Logs";
  if (Status s = ensure_utf8_path(logs); !s) return pass_error(s);
  auto data = xdg_dir(env, "XDG_DATA_HOME", fs::path(".local") / "share");
  if (!data) return pass_error(data);
  if (Status s = ensure_utf8_path(*data / "Config"); !s) {
    return pass_error(s);
  }
  return DesktopPaths(fs::path(kSystemConfigDir), std::move(*user_config), std::move(logs),
                      std::move(*data), ipc_pipe_dir(env));
}

SettingsFilePaths settings_file_paths(const DesktopPaths& paths) {
  return {paths.system_config_dir() / "DefaultSettings.json",
          paths.system_config_dir() / "ManagedSettings.json",
          paths.user_config_dir() / "Settings.json",
          paths.legacy_user_config_dir() / "Settings.json"};
}

Result<std::string> random_alphanumeric(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  unsigned char buffer[64];
  while (out.size() < length) {
    ssize_t n = getrandom(buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(PathsError::RandomSource,
                  fmt::format("the random source failed: {}", std::strerror(errno)));
    }
    for (ssize_t i = 0; i < n && out.size() < length; ++i) {
      // 248 = 4 * 62: bytes at or above it would favour the first characters.
      if (buffer[i] < 248) out.push_back(kAlphabet[buffer[i] % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace kestro::desktop
