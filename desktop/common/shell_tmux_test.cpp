// Ctrl-C typed into a terminal running beta shell reaches the child shell's foreground job and
// not jxd, which goes on waiting and ends with the shell's status. Driven through tmux.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "desktop/ipc/fake_daemon_test_util.hpp"
#include "desktop/common/process_test_util.hpp"

namespace kestro::desktop {
namespace {
namespace fs = std::filesystem;

std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Polls the pane (an external process's output: there is no clock to fake) until `pred` holds.
template <class Pred>
bool wait_for(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ShellUnderTmux, CtrlCReachesTheChildNotJxd) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempHome home;
  fs::path runtime = home.dir / "run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  testing::FakeDaemon proxy(
      runtime / "kestro_desktop" / "proxyd",
      {{"\"DaemonStatusReq\"", {testing::proxy_status_reply(1, {{8126, "http"}})}}});
  std::string sock = (home.dir / "tmux.sock").string();
  std::string tmux = "/usr/bin/tmux -S " + sock + " ";
  std::string launch = "env -i HOME=" + home.dir.string() + " XDG_RUNTIME_DIR=" + runtime.string() +
                       " PATH=/usr/bin:/bin TERM=xterm SHELL=/bin/bash " + testing::jxd_path() +
                       " beta shell; echo jxd-exit:$?";
  ASSERT_EQ(
      std::system((tmux + "-f /dev/null new-session -d -x 120 -y 30 '" + launch + "'").c_str()), 0);
  std::system((tmux + "set-option -g remain-on-exit on").c_str());
  auto pane = [&] { return capture(tmux + "capture-pane -p"); };
  ASSERT_TRUE(wait_for([&] { return pane().find("Entering Kestro") != std::string::npos; }));
  std::system((tmux + "send-keys 'echo re''ady' Enter").c_str());
  ASSERT_TRUE(wait_for([&] { return pane().find("\nready") != std::string::npos; })) << pane();

  std::system((tmux + "send-keys 'sleep 100' Enter").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::system((tmux + "send-keys C-c").c_str());
  std::system((tmux + "send-keys 'echo \"interrupted:$? proxy:$HTTPS_PROXY\"' Enter").c_str());
  ASSERT_TRUE(wait_for([&] {
    return pane().find("interrupted:130 proxy:http://127.0.0.1:8126") != std::string::npos;
  })) << pane();
  EXPECT_EQ(capture(tmux + "display-message -p '#{pane_dead}'"), "0\n");

  std::system((tmux + "send-keys 'exit 5' Enter").c_str());
  ASSERT_TRUE(
      wait_for([&] { return capture(tmux + "display-message -p '#{pane_dead}'") == "1\n"; }));
  EXPECT_NE(pane().find("\njxd-exit:5"), std::string::npos) << pane();
  std::system((tmux + "kill-server").c_str());
}

}  // namespace
}  // namespace kestro::desktop
