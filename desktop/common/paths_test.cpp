#include "desktop/common/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

namespace kestro::desktop {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

TEST(DesktopPaths, FollowTheXdgBaseDirectories) {
  struct Case {
    Vars vars;
    std::string config, state, data;
  } cases[] = {
      {{{"HOME", "/home/u"}},
       "/home/u/.config/KestroDesktop",
       "/home/u/.local/state/KestroDesktop",
       "/home/u/.local/share/KestroDesktop"},
      {{{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_STATE_HOME", "/st"},
        {"XDG_DATA_HOME", "/data"}},
       "/cfg/KestroDesktop",
       "/st/KestroDesktop",
       "/data/KestroDesktop"},
      // A relative or empty value is not a base directory: the default holds.
      {{{"HOME", "/home/u"},
        {"XDG_CONFIG_HOME", "relative"},
        {"XDG_STATE_HOME", ""},
        {"XDG_DATA_HOME", "relative"}},
       "/home/u/.config/KestroDesktop",
       "/home/u/.local/state/KestroDesktop",
       "/home/u/.local/share/KestroDesktop"},
  };
  for (const Case& c : cases) {
    auto p = desktop_paths(cli::MapEnvironment(c.vars));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->user_config_dir(), c.config);
    EXPECT_EQ(p->logs_dir(), c.state + "/Logs");
    EXPECT_EQ(p->data_dir(), c.data);
    EXPECT_EQ(p->credential_file(), c.data + "/Config/credentials.json");
    EXPECT_EQ(p->key_store_dir(), c.data + "/KeyStore");
    EXPECT_EQ(p->legacy_user_config_dir(), c.data + "/Config");
    EXPECT_EQ(p->legacy_logs_dir(), c.data + "/Logs");
    SettingsFilePaths s = settings_file_paths(*p);
    EXPECT_EQ(s.user_settings, c.config + "/Settings.json");
    EXPECT_EQ(s.legacy_user_settings, c.data + "/Config/Settings.json");
    EXPECT_EQ(s.default_settings, "/etc/kestro/desktop/DefaultSettings.json");
    EXPECT_EQ(s.managed_settings, "/etc/kestro/desktop/ManagedSettings.json");
  }
}

TEST(DesktopPaths, EmptyHomeFallsBackToThePasswordDatabase) {
  auto p = desktop_paths(cli::MapEnvironment(Vars{{"HOME", ""}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->user_config_dir().is_absolute());
}

TEST(DesktopPaths, NonUtf8PathIsRefused) {
  auto p = desktop_paths(cli::MapEnvironment(Vars{{"HOME", "/home/\xff"}}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "Encountered non-UTF-8 file system path: /home/\xEF\xBF\xBD/.config/KestroDesktop");
}

TEST(DesktopPaths, SocketsAndReplyPipes) {
  auto p = desktop_paths(cli::MapEnvironment(Vars{{"HOME", "/home/u"}}));
  ASSERT_TRUE(p);
  std::string uid = std::to_string(geteuid());
  std::string dir = p->ipc_dir().string();
  EXPECT_TRUE(dir == "/run/user/" + uid + "/kestro_desktop" || dir == "/tmp/kestro_desktop-" + uid)
      << dir;
  EXPECT_EQ(p->ipc_pipe_path(kProxyDaemonPipe), p->ipc_dir() / "proxyd");
  EXPECT_EQ(p->legacy_ipc_pipe_paths(kCredentialDaemonPipe),
            std::vector<std::filesystem::path>{"/tmp/kestro_desktop/credentiald"});
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto reply = p->new_reply_pipe_path();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->parent_path(), p->ipc_dir());
    std::string name = reply->filename().string();
    ASSERT_EQ(name.size(), 16u);
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(DesktopPaths, BuildingCreatesNothingEnsuringCreates) {
  char tmpl[] = "/tmp/jxd-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path root(tmpl);
  auto p = desktop_paths(cli::MapEnvironment(Vars{{"HOME", root.string()}}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(std::filesystem::exists(root / ".local"));
  auto logs = p->ensure_logs_dir();
  ASSERT_TRUE(logs);
  EXPECT_TRUE(std::filesystem::is_directory(*logs));
  EXPECT_TRUE(p->ensure_logs_dir());  // an existing directory is fine
  EXPECT_FALSE(std::filesystem::exists(p->user_config_dir()));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestro::desktop
