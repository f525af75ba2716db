#include "desktop/common/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"

namespace kestro::desktop {
namespace {
namespace fs = std::filesystem;

struct ConfigFiles {
  fs::path dir;
  SettingsFilePaths files;
  ConfigFiles() {
    char name[] = "/tmp/desktop-config-XXXXXX";
    dir = mkdtemp(name);
    files = {dir / "DefaultSettings.json", dir / "ManagedSettings.json", dir / "Settings.json", {}};
  }
  ~ConfigFiles() { fs::remove_all(dir); }
  void write(const fs::path& p, std::string_view text) const { std::ofstream(p) << text; }
};

Result<DesktopConfigLayer> load(const ConfigFiles& f, EnvSnapshot env = {},
                                std::optional<DesktopConfigLayer> cli = std::nullopt) {
  static auto runtime = std::move(*Runtime::create());
  return runtime->block_on(load_desktop_config(f.files, std::move(env), std::move(cli)));
}

TEST(DesktopConfig, NothingConfiguredGivesTheBuiltInDefaults) {
  ConfigFiles f;
  auto layer = load(f);
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ(
      layer->serialize(),
      "{\n  \"log_level\": \"info\",\n  \"proxy\": {\n    \"http_port\": 8000\n  },\n"
      "  \"tenant\": {\n    \"ping_interval_secs\": 60,\n    \"ping_timeout_secs\": 60\n  }\n}");
  auto config = DesktopConfig::from_layer(*layer);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->log_level, types::LogLevel::Info);
  EXPECT_EQ(config->http_port, 8000);
  EXPECT_EQ(config->ping_interval, Duration::from_secs(60));
  EXPECT_EQ(config->ping_timeout, Duration::from_secs(60));
  EXPECT_EQ(config->stack_domain, kDefaultStackDomain);
}

TEST(DesktopConfig, LayersMergeInTheirOrderOfStrength) {
  ConfigFiles f;
  f.write(
      f.files.default_settings,
      R"({"log_level":"warn","proxy":{"http_port":1001},"tenant":{"id":"machine","stack_domain":"m.test"}})");
  f.write(f.files.user_settings,
          R"({"proxy":{"http_port":1002},"tenant":{"id":"user","login_client_id":null}})");
  EnvSnapshot env{{"KESTRO_PROXY_HTTP_PORT", "+1003"}, {"KESTRO_TENANT_ID", "env"}};
  DesktopConfigLayer cli;
  cli.proxy = DesktopProxyConfig{1004};
  cli.tenant = DesktopTenantConfig{};
  cli.tenant->login_client_id = "cli-client";

  auto layer = load(f, env, cli);
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ(layer->log_level, "warn");
  EXPECT_EQ(layer->proxy->http_port, 1004);
  EXPECT_EQ(layer->tenant->id, "env");
  EXPECT_EQ(layer->tenant->stack_domain, "m.test");  // nobody later sets it; null never clears
  EXPECT_EQ(layer->tenant->login_client_id, "cli-client");

  // The managed file beats everything, the command line included.
  f.write(f.files.managed_settings, R"({"proxy":{"http_port":1005},"tenant":{"id":null}})");
  layer = load(f, env, cli);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->proxy->http_port, 1005);
  EXPECT_EQ(layer->tenant->id, "env");
}

TEST(DesktopConfig, FilesThatDoNotRead) {
  struct Case {
    std::string text;
    std::string cause;
  };
  std::vector<Case> cases{
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"proxy":{"http_port":"8080"}})",
       "invalid type: string \"8080\", expected i64 at line 1 column 28"},
      {R"({"proxy":{"http_port":8000.5}})",
       "invalid type: floating point `8000.5`, expected i64 at line 1 column 28"},
      {R"({"log_level":"info","log_level":"warn"})",
       "duplicate field `log_level` at line 1 column 31"},
      {R"({"proxy":{"http_port":1,"http_port":2}})",
       "duplicate field `http_port` at line 1 column 35"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"({"tenant":{"id":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 17"},
      {R"({"proxy":[]})",
       "invalid length 0, expected struct DesktopProxyConfig with 1 element at line 1 column 11"},
  };
  for (const Case& c : cases) {
    ConfigFiles f;
    f.write(f.files.user_settings, c.text);
    auto layer = load(f);
    ASSERT_FALSE(layer) << c.text;
    EXPECT_EQ(layer.error().message(), "Unable to read " + f.files.user_settings.string());
    ASSERT_NE(layer.error().cause(), nullptr);
    EXPECT_EQ(layer.error().cause()->message(), c.cause) << c.text;
  }
}

TEST(DesktopConfig, LayersThatReadToNothingAndValuesKeptAsGiven) {
  for (std::string text : {"{}", R"({"proxy":null,"tenant":null})", R"({"proxy":{},"tenant":{}})",
                           R"({"colour":"blue","log-level":"x"})", "{}\n"}) {
    auto layer = DesktopConfigLayer::deserialize(text);
    ASSERT_TRUE(layer) << text << ": " << layer.error().message();
    EXPECT_EQ(layer->serialize(), "{}") << text;
  }
  // Out-of-range integers read; only the resolution rejects them.
  auto wide = DesktopConfigLayer::deserialize(
      R"({"proxy":{"http_port":70000},"tenant":{"ping_interval_secs":-5}})");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->proxy->http_port, 70000);
  EXPECT_EQ(wide->tenant->ping_interval_secs, -5);
}

TEST(DesktopConfig, WrittenFormIsExact) {
  DesktopConfigLayer layer;
  layer.proxy = DesktopProxyConfig{8080};
  layer.tenant = DesktopTenantConfig{};
  layer.tenant->id = "abc";
  EXPECT_EQ(
      layer.serialize(),
      "{\n  \"proxy\": {\n    \"http_port\": 8080\n  },\n  \"tenant\": {\n    \"id\": \"abc\"\n  }\n}");
  auto back = DesktopConfigLayer::deserialize(layer.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, layer);
  // A proxy group without a port is left out; tenant members come in declaration order.
  DesktopConfigLayer all;
  all.proxy = DesktopProxyConfig{};
  all.tenant = DesktopTenantConfig{"s", "i", "l", 30, 5};
  EXPECT_EQ(all.serialize(),
            "{\n  \"tenant\": {\n    \"stack_domain\": \"s\",\n    \"id\": \"i\",\n"
            "    \"login_client_id\": \"l\",\n    \"ping_interval_secs\": 30,\n"
            "    \"ping_timeout_secs\": 5\n  }\n}");
}

TEST(DesktopConfig, EnvironmentLayer) {
  struct Case {
    EnvSnapshot env;
    std::string error;  // empty: reads
  };
  std::vector<Case> cases{
      {{{"KESTRO_PROXY_HTTP_PORT", "8080 "}},
       "Unable to parse KESTRO_PROXY_HTTP_PORT: invalid digit found in string"},
      {{{"KESTRO_PROXY_HTTP_PORT", ""}},
       "Unable to parse KESTRO_PROXY_HTTP_PORT: cannot parse integer from empty string"},
      {{{"KESTRO_TENANT_GRPC_PING_INTERVAL_SECS", "99999999999999999999"}},
       "Unable to parse KESTRO_TENANT_GRPC_PING_INTERVAL_SECS: number too large to fit in target "
       "type"},
      {{{"KESTRO_TENANT_GRPC_PING_TIMEOUT_SECS", "-99999999999999999999"}},
       "Unable to parse KESTRO_TENANT_GRPC_PING_TIMEOUT_SECS: number too small to fit in target "
       "type"},
      // The first bad variable in the table's order is the one named.
      {{{"KESTRO_PROXY_HTTP_PORT", "x"}, {"KESTRO_TENANT_GRPC_PING_INTERVAL_SECS", "y"}},
       "Unable to parse KESTRO_PROXY_HTTP_PORT: invalid digit found in string"},
      // A value that is not UTF-8 is as if unset, even for an integer.
      {{{"KESTRO_PROXY_HTTP_PORT", "\xff"}, {"KESTRO_LOG_LEVEL", "\xfe"}}, ""},
  };
  for (const Case& c : cases) {
    auto layer = env_config_layer(c.env);
    if (c.error.empty()) {
      ASSERT_TRUE(layer);
      EXPECT_FALSE(layer->proxy->http_port);
      EXPECT_FALSE(layer->log_level);
    } else {
      ASSERT_FALSE(layer);
      EXPECT_EQ(layer.error().message(), c.error);
    }
  }
  auto full = env_config_layer({{"KESTRO_LOG_LEVEL", "DEBUG"},
                                {"KESTRO_PROXY_HTTP_PORT", "+8080"},
                                {"KESTRO_TENANT_GRPC_PING_INTERVAL_SECS", "31"},
                                {"KESTRO_TENANT_GRPC_PING_TIMEOUT_SECS", "-6"},
                                {"KESTRO_STACK_DOMAIN", ""},
                                {"KESTRO_TENANT_ID", "t"},
                                {"KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID", "c"},
                                {"kestro_log_level", "x"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (DesktopConfigLayer{"DEBUG", DesktopProxyConfig{8080},
                                       DesktopTenantConfig{"", "t", "c", 31, -6}}));
  auto empty = env_config_layer({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            (DesktopConfigLayer{std::nullopt, DesktopProxyConfig{}, DesktopTenantConfig{}}));
}

TEST(DesktopConfig, ResolutionBoundsAndMessages) {
  struct Case {
    std::optional<std::string> log_level;
    std::optional<int64_t> port, interval, timeout;
    std::string error;  // empty: resolves
  };
  std::vector<Case> cases{
      {"DEBUG", {}, {}, {}, ""},
      {"verbose", {}, {}, {}, "Invalid log level 'verbose'"},
      {"LOUD", 0, 1, 1, "Invalid log level 'loud'"},  // the first check wins
      {{}, 1, 30, 5, ""},
      {{}, 65535, 7200, 900, ""},
      {{}, {}, 29, {}, "Must be between 30 and 7200"},
      {{}, {}, 7201, {}, "Must be between 30 and 7200"},
      {{}, {}, {}, 4, "Must be between 5 and 900"},
      {{}, {}, {}, 901, "Must be between 5 and 900"},
      {{}, 0, {}, {}, "Invalid HTTP proxy port: Must be between 1 and 65535"},
      {{}, 65536, {}, {}, "Invalid HTTP proxy port: Must be between 1 and 65535"},
      {{}, -1, {}, {}, "Invalid HTTP proxy port: Must be between 1 and 65535"},
      {{}, 0, 29, {}, "Must be between 30 and 7200"},
  };
  for (const Case& c : cases) {
    DesktopConfigLayer layer{
        c.log_level, DesktopProxyConfig{c.port},
        DesktopTenantConfig{std::nullopt, std::nullopt, std::nullopt, c.interval, c.timeout}};
    auto config = DesktopConfig::from_layer(layer);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error().message();
      if (c.port) {
        EXPECT_EQ(config->http_port, *c.port);
      }
      if (c.interval) {
        EXPECT_EQ(config->ping_interval, Duration::from_secs(*c.interval));
      } else {
        EXPECT_FALSE(config->ping_interval);
      }
    } else {
      ASSERT_FALSE(config) << c.error;
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
  EXPECT_EQ(DesktopConfig::from_layer({"DEBUG", {}, {}})->log_level, types::LogLevel::Debug);
}

}  // namespace
}  // namespace kestro::desktop

namespace kestro::desktop {
namespace {

// Settings.json found only where earlier versions kept it is read there and moved by the next
// write. A failure injected at each step of the move loses nothing: the settings still read the
// same, and a later write completes the move.
TEST(DesktopConfig, SettingsAtTheOldPlaceAreReadThereAndMovedByTheNextWrite) {
  struct Case {
    const char* name;
    int failing_step;  // 0: none; 1: make the directory; 2: write; 3: remove the old file
    bool moved;        // whether the new file holds the settings afterwards
    bool old_kept;
  } cases[] = {
      {"no failure", 0, true, false},
      {"the directory cannot be made", 1, false, true},
      {"the new file cannot be written", 2, false, true},
      {"the old file cannot be removed", 3, true, true},
  };
  static auto runtime = std::move(*Runtime::create());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFiles f;
    f.files.user_settings = f.dir / "config" / "KestroDesktop" / "Settings.json";
    f.files.legacy_user_settings = f.dir / "data" / "Config" / "Settings.json";
    fs::create_directories(f.files.legacy_user_settings.parent_path());
    f.write(f.files.legacy_user_settings, R"({"log_level":"debug"})");

    auto read = runtime->block_on(read_user_settings(f.files));
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(read->layer);
    EXPECT_TRUE(read->from_legacy);
    EXPECT_EQ(read->layer->log_level, "debug");
    ASSERT_TRUE(load(f));
    EXPECT_EQ(load(f)->log_level, "debug");

    SettingsWriteSteps steps = file_system_settings_steps();
    auto refuse = [](std::string_view what) {
      return std::unexpected(Error(ConfigError::Io, std::string(what) + " refused"));
    };
    if (c.failing_step == 1)
      steps.make_directory = [&](const fs::path&) -> Status { return refuse("mkdir"); };
    if (c.failing_step == 2) {
      steps.write = [&](const fs::path&, std::string_view) -> Status { return refuse("write"); };
    }
    if (c.failing_step == 3)
      steps.remove = [&](const fs::path&) -> Status { return refuse("unlink"); };
    DesktopConfigLayer changed = *read->layer;
    changed.proxy = DesktopProxyConfig{8080};
    Status written = write_user_settings(f.files, changed.serialize(), read->from_legacy, steps);
    EXPECT_EQ(written.has_value(), c.failing_step != 1 && c.failing_step != 2);
    EXPECT_EQ(fs::exists(f.files.user_settings), c.moved);
    EXPECT_EQ(fs::exists(f.files.legacy_user_settings), c.old_kept);

    // Nothing lost: the settings read now are the old ones, or the old ones with the change.
    auto merged = load(f);
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->log_level, "debug");
    EXPECT_EQ(merged->proxy->http_port.value_or(0), c.moved ? 8080 : 8000);

    // The next write without a failure finishes the move.
    auto again = runtime->block_on(read_user_settings(f.files));
    ASSERT_TRUE(again);
    ASSERT_TRUE(write_user_settings(f.files, again->layer->serialize(), again->from_legacy));
    EXPECT_TRUE(fs::exists(f.files.user_settings));
    EXPECT_FALSE(fs::exists(f.files.legacy_user_settings));
    EXPECT_EQ(load(f)->log_level, "debug");
  }
}

// A file at the new place wins; one at the old place is not read then.
TEST(DesktopConfig, SettingsAtTheNewPlaceShadowTheOldOnes) {
  ConfigFiles f;
  f.files.legacy_user_settings = f.dir / "old" / "Settings.json";
  fs::create_directories(f.files.legacy_user_settings.parent_path());
  f.write(f.files.legacy_user_settings, R"({"log_level":"debug"})");
  f.write(f.files.user_settings, R"({"log_level":"warn"})");
  auto layer = load(f);
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ(layer->log_level, "warn");
}

}  // namespace
}  // namespace kestro::desktop
