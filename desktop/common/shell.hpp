#pragma once
// Talking to the user's shell and to the user: which shell runs (for beta env's syntax and beta
// shell's program), quoting a text so that a printed command can be pasted, reading the
// environment snapshot, a yes/no question, and opening the login page in the browser.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "desktop/common/subcommand.hpp"

namespace kestro::desktop {

enum class ShellSyntax : uint8_t { Sh, PowerShell };

struct DetectedShell {
  ShellSyntax syntax = ShellSyntax::Sh;
  std::string program;
  friend bool operator==(const DetectedShell&, const DetectedShell&) = default;
};

std::optional<std::string> env_snapshot_value(const EnvSnapshot& env, std::string_view name);
// The value as text; a value that is not UTF-8 is an error (whose message does not quote it).
Result<std::optional<std::string>> env_snapshot_text(const EnvSnapshot& env, std::string_view name);

// SHELL naming anything but pwsh or powershell wins (syntax Sh, that program); otherwise the
// PowerShell flavour follows PSModulePath: an entry ending in PowerShell\Modules (any ASCII case)
// means "pwsh.exe", anything else "powershell.exe".
DetectedShell detect_shell(const EnvSnapshot& env);

// The rule this platform's commands use. SHELL (set and not empty) names the program; its file
// stem pwsh or powershell means PowerShell syntax, anything else sh. Without SHELL, a set
// PSModulePath means PowerShell ("pwsh"); otherwise sh, with `login_shell` (the user's shell of
// the password database) when there is one, else "/bin/sh".
DetectedShell detect_shell_posix(const EnvSnapshot& env, std::optional<std::string> login_shell);
// The login shell of the effective user in the password database, when it names one.
std::optional<std::string> login_shell_of_user();

// Unchanged when not empty and only of ASCII letters, digits and "+,-./=_"; otherwise in single
// quotes, each "'" and "!" written as '\'' and '\!'.
std::string quote_posix(std::string_view text);
// Unchanged when not empty and free of space, tab, line feed and '"'; otherwise in double quotes
// with backslashes doubled before a '"' and at the end.
std::string quote_windows(std::string_view text);
// `quote_posix` when the live environment holds a UTF-8 MSYSTEM, else `quote_windows`: the rule
// of a Windows console. This platform's commands quote with `quote_posix`.
std::string quote_for_shell(std::string_view text, const cli::EnvironmentReading& live_env);

// Writes the question with " (y/n)" and a line feed, reads one line from `in`: yes only for "y"
// after trimming Unicode white space and lower-casing. End of input is no.
Result<bool> confirm(OutputWriting& out, std::string_view question, std::FILE* in = stdin);

// Starts the default browser on a URL.
class BrowserOpening {
 public:
  virtual ~BrowserOpening() = default;
  virtual Status open(std::string_view url) const = 0;
};

// `xdg-open` with the URL as its one argument, never through a shell, holding only this
// process's standard streams. It never waits for the browser: without a desktop environment
// xdg-open runs $BROWSER in the foreground and returns only when the browser ends. It fails when
// xdg-open cannot be started or fails within `failure_window` (no browser found, a refused
// URL); a child still running then is reaped in the background by a thread of its own. The
// wait blocks the calling thread for at most `failure_window`.
class XdgOpenBrowser final : public BrowserOpening {
 public:
  static constexpr std::chrono::milliseconds kFailureWindow{1000};

  explicit XdgOpenBrowser(std::string program = "xdg-open",
                          std::chrono::milliseconds failure_window = kFailureWindow)
      : program_(std::move(program)), failure_window_(failure_window) {}
  Status open(std::string_view url) const override;

 private:
  std::string program_;  // looked up on PATH when it holds no slash
  std::chrono::milliseconds failure_window_;
};

// Does nothing when `disabled`; otherwise opens the URL, and on failure explains on `out` that the
// user should open the URL printed above.
Status open_browser_or_explain(bool disabled, const BrowserOpening& opener, OutputWriting& out,
                               std::string_view url);

}  // namespace kestro::desktop
