#include "desktop/common/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/common/child.hpp"
#include "testing/descriptors.hpp"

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

// xdg-open stand-ins: scripts given as the opener's program, the URL their one argument.
class OpenerScripts : public ::testing::Test {
 protected:
  OpenerScripts() {
    char name[] = "/tmp/jxd-opener-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~OpenerScripts() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string script(const std::string& name, const std::string& body) const {
    std::filesystem::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits (at most 30 s) until `pred` holds.
  template <class Pred>
  static bool within_deadline(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::filesystem::path dir_;
};

TEST_F(OpenerScripts, FailuresAtOnceAreErrorsARunningBrowserIsNotWaitedFor) {
  struct Case {
    std::string name, body, expected;  // expected: the error, or "" for success
  } cases[] = {
      {"succeeds", "exit 0", ""},
      {"no-method", "exit 3", "xdg-open failed with exit status 3"},
      {"killed", "kill -KILL $$", "xdg-open failed with a signal"},
      // The window is one second: a browser that outlives it is running, not failing.
      {"foreground", "echo $$ >\"$0.pid\"; exec sleep 60", ""},
  };
  for (const Case& c : cases) {
    XdgOpenBrowser opener(script(c.name, c.body));
    const auto started = std::chrono::steady_clock::now();
    Status opened = opener.open("https://idp.test/authorize?state=1");
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.expected.empty()) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message(), c.expected) << c.name;
    }
    // Never a wait for the browser: at most the window and the start of a process.
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
  }
  XdgOpenBrowser missing((dir_ / "no-such-opener").string());
  Status none = missing.open("https://idp.test/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");

  // The foreground browser is reaped in the background once it ends: no zombie is left.
  std::string pid_text;
  ASSERT_TRUE(
      within_deadline([&] { return !(pid_text = slurp(dir_ / "foreground.pid")).empty(); }));
  const pid_t pid = std::stoi(pid_text);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(within_deadline([&] { return ::kill(pid, 0) != 0; }))
      << "the ended browser " << pid << " was not reaped";
}

TEST_F(OpenerScripts, TheBrowserHoldsOnlyTheStandardStreams) {
  // A descriptor of this process without close-on-exec, as Asio's sockets are.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(stray, 2);
  const std::filesystem::path listing = dir_ / "fds";
  XdgOpenBrowser opener(script("lister", "exec ls -l /proc/self/fd >\"$1\""));
  ASSERT_TRUE(opener.open(listing.string()));
  ::close(stray);
  // ls writes its listing at its end, which the opener has seen unless it took over a second.
  ASSERT_TRUE(within_deadline([&] { return slurp(listing).ends_with("\n"); }));
  EXPECT_EQ(kestro::testing::listed_descriptors(slurp(listing)), (std::vector<int>{0, 1, 2}))
      << slurp(listing);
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
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_child({"/nonexistent/shell", {}, {}}, "Unable to start your shell"), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to start your shell: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kestro::desktop
