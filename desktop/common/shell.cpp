#include "desktop/common/shell.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "platform/process.hpp"

namespace kestro::desktop {

std::optional<std::string> env_snapshot_value(const EnvSnapshot& env, std::string_view name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string>> env_snapshot_text(const EnvSnapshot& env,
                                                     std::string_view name) {
  auto value = env_snapshot_value(env, name);
  if (value && !unicode::is_valid_utf8(*value)) {
    return fail("the value of " + std::string(name) + " is not UTF-8");
  }
  return value;
}

namespace {

// The last path component ("\" and "/" both separate) without its last extension; a name that
// starts with a dot and has no other dot stays whole.
std::string_view file_stem(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_powershell_modules_entry(std::string_view entry) {
  while (!entry.empty() && entry.back() == '\\') entry.remove_suffix(1);
  size_t last = entry.rfind('\\');
  if (last == std::string_view::npos) return false;
  std::string_view modules = entry.substr(last + 1);
  std::string_view rest = entry.substr(0, last);
  size_t before = rest.rfind('\\');
  std::string_view shell = before == std::string_view::npos ? rest : rest.substr(before + 1);
  return ascii::iequals(modules, "modules") && ascii::iequals(shell, "powershell");
}

}  // namespace

DetectedShell detect_shell(const EnvSnapshot& env) {
  if (auto shell = env_snapshot_value(env, "SHELL"); shell && !shell->empty()) {
    std::string_view stem = file_stem(*shell);
    if (stem != "pwsh" && stem != "powershell") return {ShellSyntax::Sh, *shell};
  }
  auto modules = env_snapshot_text(env, "PSModulePath");
  if (!modules || !*modules) return {ShellSyntax::PowerShell, "powershell.exe"};
  std::string_view list = **modules;
  for (size_t start = 0;;) {
    size_t end = list.find(';', start);
    if (is_powershell_modules_entry(list.substr(start, end - start))) {
      return {ShellSyntax::PowerShell, "pwsh.exe"};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {ShellSyntax::PowerShell, "powershell.exe"};
}

DetectedShell detect_shell_posix(const EnvSnapshot& env, std::optional<std::string> login_shell) {
  if (auto shell = env_snapshot_value(env, "SHELL"); shell && !shell->empty()) {
    std::string_view stem = file_stem(*shell);
    if (stem == "pwsh" || stem == "powershell") return {ShellSyntax::PowerShell, *shell};
    return {ShellSyntax::Sh, *shell};
  }
  if (env_snapshot_value(env, "PSModulePath")) return {ShellSyntax::PowerShell, "pwsh"};
  if (login_shell && !login_shell->empty()) return {ShellSyntax::Sh, std::move(*login_shell)};
  return {ShellSyntax::Sh, "/bin/sh"};
}

std::optional<std::string> login_shell_of_user() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_shell == nullptr || *found->pw_shell == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_shell);
}

std::string quote_posix(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+,-./=_").find(c) != std::string_view::npos;
  };
  bool needs = text.empty();
  for (char c : text) needs = needs || !plain(c);
  if (!needs) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '!') {
      out += "'\\";
      out += c;
      out += '\'';
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string quote_windows(std::string_view text) {
  if (!text.empty() && text.find_first_of(" \t\n\"") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    if (i + run == text.size()) {
      out.append(2 * run, '\\');
      break;
    }
    if (text[i + run] == '"') {
      out.append(2 * run + 1, '\\');
      out += '"';
    } else {
      out.append(run, '\\');
      out += text[i + run];
    }
    i += run + 1;
  }
  out += '"';
  return out;
}

std::string quote_for_shell(std::string_view text, const cli::EnvironmentReading& live_env) {
  auto msystem = live_env.read("MSYSTEM");
  if (msystem && unicode::is_valid_utf8(*msystem)) return quote_posix(text);
  return quote_windows(text);
}

Result<bool> confirm(OutputWriting& out, std::string_view question, std::FILE* in) {
  if (Status s = out.write(fmt::format("{} (y/n)\n", question)); !s) {
    return pass_error(s);
  }
  if (Status s = out.flush(); !s) return pass_error(s);
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (std::ferror(in))
    return fail(fmt::format("failed reading standard input: {}", std::strerror(errno)));
  if (!unicode::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  std::string_view answer = line;
  while (!answer.empty()) {
    auto d = unicode::decode_utf8(answer, 0);
    if (!unicode::is_white_space(d.code_point)) break;
    answer.remove_prefix(d.length);
  }
  while (!answer.empty()) {
    auto d = unicode::decode_utf8_before(answer, answer.size());
    if (!unicode::is_white_space(d.code_point)) break;
    answer.remove_suffix(d.length);
  }
  return unicode::to_lower_full(answer) == "y";
}

Status XdgOpenBrowser::open(std::string_view url) const {
  auto spawned = platform::spawn_process({program_, {std::string(url)}, {}}, false);
  if (!spawned) return pass_error(spawned);
  const pid_t pid = spawned->pid;
  // The child's end is awaited on a thread of its own, never on the caller's: the caller may be
  // the thread that must answer the browser's callback.
  std::promise<int> ended;
  std::future<int> status = ended.get_future();
  try {
    std::thread([pid, ended = std::move(ended)]() mutable {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      ended.set_value(raw);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaping: the child stays a zombie until this process ends, which is
    // better than waiting for a browser.
    return {};
  }
  if (status.wait_for(failure_window_) != std::future_status::ready) return {};
  const int raw = status.get();
  if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return {};
  return fail(fmt::format("xdg-open failed with {}",
                          WIFEXITED(raw) ? "exit status " + std::to_string(WEXITSTATUS(raw))
                                         : std::string("a signal")));
}

Status open_browser_or_explain(bool disabled, const BrowserOpening& opener, OutputWriting& out,
                               std::string_view url) {
  if (disabled) return {};
  Status opened = opener.open(url);
  if (opened) return {};
  return out.write(fmt::format(
      "Could not automatically open a browser ({}). Please open the URL above manually.\n",
      opened.error().message()));
}

}  // namespace kestro::desktop
