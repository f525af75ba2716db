#include "desktop/common/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "desktop/common/child.hpp"

namespace kestro::desktop {
namespace {

TEST(DetectShell, ShellVariableThenModulePath) {
  struct Case {
    EnvSnapshot env;
    DetectedShell expected;
  } cases[] = {
      {{{"SHELL", "/bin/bash"}}, {ShellSyntax::Sh, "/bin/bash"}},
      {{{"SHELL", "C:\\Program Files\\Git\\usr\\bin\\bash.exe"}},
       {ShellSyntax::Sh, "C:\\Program Files\\Git\\usr\\bin\\bash.exe"}},
      {{{"SHELL", "/usr/bin/pwsh"},
        {"PSModulePath", "C:\\Users\\u\\Documents\\PowerShell\\Modules\\"}},
       {ShellSyntax::PowerShell, "pwsh.exe"}},
      {{{"SHELL", "PowerShell.exe"}}, {ShellSyntax::Sh, "PowerShell.exe"}},
      {{{"SHELL", "powershell.exe"}}, {ShellSyntax::PowerShell, "powershell.exe"}},
      {{{"SHELL", ""}}, {ShellSyntax::PowerShell, "powershell.exe"}},
      {{}, {ShellSyntax::PowerShell, "powershell.exe"}},
      {{{"PSModulePath", "C:\\Users\\u\\Documents\\WindowsPowerShell\\Modules"}},
       {ShellSyntax::PowerShell, "powershell.exe"}},
      {{{"PSModulePath", "C:\\x;D:\\POWERSHELL\\MODULES"}}, {ShellSyntax::PowerShell, "pwsh.exe"}},
      {{{"PSModulePath", "Modules"}}, {ShellSyntax::PowerShell, "powershell.exe"}},
      {{{"PSModulePath", "/opt/PowerShell/Modules"}}, {ShellSyntax::PowerShell, "powershell.exe"}},
      {{{"PSModulePath", "C:\\PowerShell\\Modules\xff"}},
       {ShellSyntax::PowerShell, "powershell.exe"}},
      {{{"SHELL", "/usr/bin/.zsh"}}, {ShellSyntax::Sh, "/usr/bin/.zsh"}},
  };
  for (const Case& c : cases) {
    DetectedShell d = detect_shell(c.env);
    EXPECT_EQ(d, c.expected) << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

TEST(DetectShell, ThisPlatformsRule) {
  struct Case {
    EnvSnapshot env;
    std::optional<std::string> login_shell;
    DetectedShell expected;
  } cases[] = {
      {{{"SHELL", "/bin/bash"}}, "/bin/zsh", {ShellSyntax::Sh, "/bin/bash"}},
      {{{"SHELL", "/usr/bin/pwsh"}}, std::nullopt, {ShellSyntax::PowerShell, "/usr/bin/pwsh"}},
      {{{"SHELL", "/opt/powershell.exe"}},
       std::nullopt,
       {ShellSyntax::PowerShell, "/opt/powershell.exe"}},
      {{{"SHELL", "/usr/bin/pwsh-preview"}},
       std::nullopt,
       {ShellSyntax::Sh, "/usr/bin/pwsh-preview"}},
      {{{"SHELL", ""}}, "/bin/zsh", {ShellSyntax::Sh, "/bin/zsh"}},
      {{}, "/usr/bin/fish", {ShellSyntax::Sh, "/usr/bin/fish"}},
      {{}, std::nullopt, {ShellSyntax::Sh, "/bin/sh"}},
      {{}, "", {ShellSyntax::Sh, "/bin/sh"}},
      {{{"PSModulePath", "/opt/microsoft/powershell/7/Modules"}},
       "/bin/bash",
       {ShellSyntax::PowerShell, "pwsh"}},
      {{{"SHELL", "/bin/dash"}, {"PSModulePath", "/x"}},
       std::nullopt,
       {ShellSyntax::Sh, "/bin/dash"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_shell_posix(c.env, c.login_shell), c.expected)
        << (c.env.empty() ? "" : c.env.begin()->second) << " / " << c.login_shell.value_or("-");
  }
}

TEST(Quoting, PosixAndWindows) {
  EXPECT_EQ(quote_posix("abc-1.2/x=y,z+_"), "abc-1.2/x=y,z+_");
  EXPECT_EQ(quote_posix(""), "''");
  EXPECT_EQ(quote_posix("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_posix("hi!"), "'hi'\\!''");
  EXPECT_EQ(quote_posix("http://127.0.0.1:8000"), "'http://127.0.0.1:8000'");
  EXPECT_EQ(quote_windows("C:\\dir"), "C:\\dir");
  EXPECT_EQ(quote_windows(""), "\"\"");
  EXPECT_EQ(quote_windows("C:\\my dir\\"), "\"C:\\my dir\\\\\"");
  EXPECT_EQ(quote_windows("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quote_windows("a\\\\\"b"), "\"a\\\\\\\\\\\"b\"");
  EXPECT_EQ(quote_windows("a\rb"), "a\rb");
  EXPECT_EQ(
      quote_for_shell("a b", cli::MapEnvironment(std::map<std::string, std::string, std::less<>>{
                                 {"MSYSTEM", "MINGW64"}})),
      "'a b'");
  EXPECT_EQ(quote_for_shell("a b", cli::MapEnvironment()), "\"a b\"");
}

class StringOutput final : public OutputWriting {
 public:
  Status write(std::string_view text) override {
    text_ += text;
    return {};
  }
  Status flush() override { return {}; }
  std::string text_;
};

TEST(Confirm, OnlyYIsYes) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {{"y\n", true},    {"  Y  \n", true}, {"y\r\n", true}, {"\xE2\x80\x83y\n", true},
               {"yes\n", false}, {"n\n", false},    {"\n", false},   {"", false}};
  for (const Case& c : cases) {
    std::FILE* in = fmemopen(const_cast<char*>(c.input.data()), c.input.size() + 0, "r");
    if (c.input.empty()) in = std::fopen("/dev/null", "r");
    ASSERT_NE(in, nullptr);
    StringOutput out;
    auto answer = confirm(out, "Remove everything?", in);
    std::fclose(in);
    ASSERT_TRUE(answer) << c.input;
    EXPECT_EQ(*answer, c.yes) << c.input;
    EXPECT_EQ(out.text_, "Remove everything? (y/n)\n");
  }
}

class FailingBrowser final : public BrowserOpening {
 public:
  Status open(std::string_view) const override { return fail("no display"); }
};

TEST(OpenBrowser, DisabledDoesNothingFailureIsExplained) {
  StringOutput out;
  FailingBrowser browser;
  EXPECT_TRUE(open_browser_or_explain(true, browser, out, "https://idp.test/authorize"));
  EXPECT_EQ(out.text_, "");
  EXPECT_TRUE(open_browser_or_explain(false, browser, out, "https://idp.test/authorize"));
  EXPECT_EQ(out.text_,
            "Could not automatically open a browser (no display). Please open the URL above "
            "manually.\n");
}

TEST(RunChild, ExitCodesSignalsAndFailures) {
  EXPECT_EQ(run_child({"sh", {"-c", "exit 3"}, {}}, "Unable to start your shell"), 3);
  EXPECT_EQ(run_child({"sh", {"-c", "kill -INT $$"}, {}}, "x"), 130);
  EXPECT_EQ(run_child({"sh",
                       {"-c", "test \"$HTTP_PROXY\" = http://127.0.0.1:8000"},
                       {{"HTTP_PROXY", "http://127.0.0.1:8000"}}},
                      "x"),
            0);
  // The child starts with no signal ignored, although this process ignores SIGPIPE (and SIGINT
  // while it waits).
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  // SIGINT is bit 0x2 and SIGPIPE bit 0x1000 of the kernel's mask of ignored signals.
  EXPECT_EQ(run_child({"sh",
                       {"-c",
                        "m=$(awk '/^SigIgn/ {print $2}' /proc/self/status); "
                        "test $(( 0x$m & 0x1002 )) -eq 0"},
                       {}},
                      "x"),
            0);
  sigaction(SIGPIPE, &old, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_child({"/nonexistent/shell", {}, {}}, "Unable to start your shell"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unable to start your shell: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kestro::desktop
