#include "assessment/kubernetes.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"

namespace kestro::assessment {
namespace {

namespace fs = std::filesystem;

constexpr log::Target kLog{"kestro_assessment::kubernetes"};

// Larger than any config map or token the cluster can hold.
constexpr size_t kMaxFileBytes = 4 << 20;

enum class KubernetesError { Io = 1, Component, NotText };
constexpr std::string_view error_domain(KubernetesError) { return "assessment.kubernetes"; }

Error os_error(int code) {
  return Error(KubernetesError::Io, fmt::format("{} (os error {})", std::strerror(code), code));
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr const char* kOutside = "the path leads out of the config-map directory";

bool is_single_component(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return part.find_first_of("/\\:") == std::string_view::npos;
}

// Opens `relative` below the directory `root` without leaving it: ".." and links (absolute
// ones included) are resolved inside the root, and a resolution that would leave it fails
// (EXDEV). Kernels without openat2 get the same check on the resolved path.
Result<int> open_beneath(const fs::path& root, const fs::path& relative) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(os_error(errno));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir.fd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno == EXDEV) return fail(KubernetesError::Component, kOutside);
  if (errno != ENOSYS) return std::unexpected(os_error(errno));

  std::error_code failed;
  fs::path base = fs::canonical(root, failed);
  if (failed) return std::unexpected(os_error(failed.value()));
  fs::path target = fs::canonical(root / relative, failed);
  if (failed) return std::unexpected(os_error(failed.value()));
  auto [stop, rest] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (stop != base.end() || rest == target.end()) return fail(KubernetesError::Component, kOutside);
  int opened = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (opened < 0) return std::unexpected(os_error(errno));
  return opened;
}

// The whole content of an open regular file, as UTF-8 text.
Result<std::string> read_text(int raw) {
  Fd file(raw);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return std::unexpected(os_error(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(KubernetesError::Io, "not a regular file");
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxFileBytes)
      return fail(KubernetesError::Io,
                  fmt::format("the file is larger than {} bytes", kMaxFileBytes));
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!unicode::is_valid_utf8(text))
    return fail(KubernetesError::NotText, "stream did not contain valid UTF-8");
  return text;
}

// A blocking step on the pool; a step that throws is "background task failed". The step stays
// in this frame: the job gets a pointer to it (see the coroutine pitfalls of g++ 12).
template <class F>
boost::asio::awaitable<Result<std::string>> on_pool(F step) {
  F* job = &step;
  try {
    co_return co_await spawn_blocking([job] { return (*job)(); });
  } catch (...) {
  }
  co_return fail(KubernetesError::Io, "background task failed");
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> read_configmap_value(
    fs::path directory, directive::ConfigMapPath path) {
  // As the file is named: the directory (its own trailing separator kept), the name, the key.
  std::string file = directory.native();
  if (!file.ends_with('/')) file += '/';
  file.append(path.name).append("/").append(path.key);
  Result<std::string> text =
      fail(KubernetesError::Component, "the name and the key must each be one path component");
  if (is_single_component(path.name) && is_single_component(path.key)) {
    const fs::path* root = &directory;
    fs::path relative = fs::path(path.name) / path.key;
    const fs::path* inside = &relative;
    text = co_await on_pool([root, inside]() -> Result<std::string> {
      auto fd = open_beneath(*root, *inside);
      if (!fd) return pass_error(fd);
      return read_text(*fd);
    });
  }
  if (!text) {
    kLog.warn("Couldn't read value at {}: {}", unicode::to_valid_utf8_lossy(file),
              text.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*text);
}

boost::asio::awaitable<std::vector<ConfigMapValue>> read_configmap_values(
    fs::path directory, std::vector<directive::ConfigMapPath> paths) {
  std::vector<ConfigMapValue> values;
  values.reserve(paths.size());
  for (auto& path : paths) {
    auto value = co_await read_configmap_value(directory, path);
    values.push_back({std::move(path.name), std::move(path.key), std::move(value)});
  }
  co_return values;
}

json::JsonObject group_configmap_values(std::vector<ConfigMapValue> values) {
  json::JsonObject grouped;
  for (auto& entry : values) {
    json::JsonValue value = entry.value ? json::JsonValue(*entry.value) : json::JsonValue();
    auto [place, added] = grouped.emplace(entry.name, json::JsonObject{});
    place->second.as_object()->insert_or_assign(entry.key, std::move(value));
  }
  return grouped;
}

boost::asio::awaitable<json::JsonValue> gather_kubernetes_assessment(
    std::optional<std::vector<directive::ConfigMapPath>> paths, KubernetesLocations locations) {
  kLog.debug("Getting Kubernetes assessment.");
  json::JsonObject result;
  if (paths) {
    auto grouped = group_configmap_values(
        co_await read_configmap_values(locations.configmap_directory, std::move(*paths)));
    if (!grouped.empty()) result.insert_or_assign("configmap", std::move(grouped));
  }
  const fs::path* token_file = &locations.service_account_token;
  auto token = co_await on_pool([token_file]() -> Result<std::string> {
    auto read = read_regular_file(*token_file, kMaxFileBytes);
    if (!read) return pass_error(read);
    if (!*read) return std::unexpected(os_error(ENOENT));
    if (!unicode::is_valid_utf8(**read))
      return fail(KubernetesError::NotText, "stream did not contain valid UTF-8");
    return std::move(**read);
  });
  if (token)
    result.insert_or_assign("serviceAccountToken", std::move(*token));
  else
    kLog.warn("Unable to get Kubernetes assessment: {}", token.error().message());
  kLog.debug("Finished getting Kubernetes assessment.");
  if (result.empty()) co_return json::JsonValue();
  co_return json::JsonValue(std::move(result));
}

}  // namespace kestro::assessment
