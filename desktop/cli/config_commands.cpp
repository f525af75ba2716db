// beta config get and beta config set.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "desktop/cli/commands.hpp"
#include "desktop/common/config.hpp"

namespace kestro::desktop {
namespace {

class ConfigGetCommand final : public Subcommand {
 public:
  ConfigGetCommand(ConfigGetArgs args, SettingsFilePaths files, EnvSnapshot env)
      : args_(args), files_(std::move(files)), env_(std::move(env)) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    std::optional<DesktopConfigLayer> no_cli;
    Result<DesktopConfigLayer> merged = co_await load_desktop_config(files_, env_, no_cli);
    if (!merged) co_return pass_error(merged);
    Result<DesktopConfig> resolved = DesktopConfig::from_layer(*merged);
    if (!resolved) {
      Status w = out.write(fmt::format("[WARNING]: {}\n", resolved.error().message()));
      if (!w) co_return w;
    }
    DesktopConfigLayer shown = args_.all ? *merged : selected(*merged);
    co_return out.write(shown.serialize() + "\n");
  }

 private:
  DesktopConfigLayer selected(const DesktopConfigLayer& merged) const {
    const ConfigGetNamedArgs& n = args_.named;
    DesktopConfigLayer layer;
    if (n.log_level) layer.log_level = merged.log_level;
    if (n.proxy_http_port && merged.proxy)
      layer.proxy = DesktopProxyConfig{merged.proxy->http_port};
    if (merged.tenant) {
      const DesktopTenantConfig& t = *merged.tenant;
      DesktopTenantConfig picked;
      if (n.stack_domain) picked.stack_domain = t.stack_domain;
      if (n.tenant_id) picked.id = t.id;
      if (n.tenant_login_client_id) picked.login_client_id = t.login_client_id;
      if (n.tenant_ping_interval_secs) picked.ping_interval_secs = t.ping_interval_secs;
      if (n.tenant_ping_timeout_secs) picked.ping_timeout_secs = t.ping_timeout_secs;
      layer.tenant = picked;
    }
    return layer;
  }

  ConfigGetArgs args_;
  SettingsFilePaths files_;
  EnvSnapshot env_;
};

class ConfigSetCommand final : public Subcommand {
 public:
  ConfigSetCommand(ConfigSetArgs args, SettingsFilePaths files)
      : args_(std::move(args)), files_(std::move(files)) {}

  boost::asio::awaitable<Status> run(OutputWriting& out) const override {
    // Settings found only at the legacy place are moved by this write (the whole file is replaced
    // through a temporary file and a rename, so that a process killed midway leaves the old file
    // whole; the directory is created only for such a move).
    Result<UserSettings> read = co_await read_user_settings(files_);
    if (!read) co_return pass_error(read);
    DesktopConfigLayer layer = read->layer.value_or(DesktopConfigLayer{});
    Status applied = apply(layer, out);
    if (!applied) co_return applied;
    std::string text = layer.serialize();
    const SettingsFilePaths* files = &files_;
    const std::string* bytes = &text;
    const bool from_legacy = read->from_legacy;
    Status written = co_await spawn_blocking(
        [files, bytes, from_legacy] { return write_user_settings(*files, *bytes, from_legacy); });
    if (!written) co_return written;
    co_return out.write("Done\n");
  }

 private:
  // Validates and merges each given option in the order of the layer's members, reporting each.
  Status apply(DesktopConfigLayer& layer, OutputWriting& out) const {
    auto set = [&](std::string_view key, const std::string& value,
                   const DesktopConfigLayer& change) -> Status {
      layer.merge(change);
      return out.write(fmt::format("Setting {}={}\n", key, value));
    };
    auto tenant_layer = [](auto member, auto value) {
      DesktopConfigLayer change;
      change.tenant = DesktopTenantConfig{};
      (*change.tenant).*member = value;
      return change;
    };
    if (args_.log_level) {
      auto level = types::log_level_from_str(*args_.log_level);
      if (!level) {
        return std::unexpected(Error::with_context(ConfigError::LogLevel, "Unable to set log_level",
                                                   std::move(level.error())));
      }
      DesktopConfigLayer change;
      change.log_level = *args_.log_level;
      if (Status s = set("log_level", *args_.log_level, change); !s) return s;
    }
    if (args_.proxy_http_port) {
      auto port = check_http_port(*args_.proxy_http_port);
      if (!port) return pass_error(port);
      DesktopConfigLayer change;
      change.proxy = DesktopProxyConfig{*args_.proxy_http_port};
      if (Status s = set("proxy.http_port", std::to_string(*args_.proxy_http_port), change); !s) {
        return s;
      }
    }
    if (args_.stack_domain) {
      if (Status s = set("tenant.stack_domain", *args_.stack_domain,
                         tenant_layer(&DesktopTenantConfig::stack_domain, *args_.stack_domain));
          !s) {
        return s;
      }
    }
    if (args_.tenant_id) {
      if (Status s = set("tenant.id", *args_.tenant_id,
                         tenant_layer(&DesktopTenantConfig::id, *args_.tenant_id));
          !s) {
        return s;
      }
    }
    if (args_.tenant_login_client_id) {
      if (Status s = set(
              "tenant.login_client_id", *args_.tenant_login_client_id,
              tenant_layer(&DesktopTenantConfig::login_client_id, *args_.tenant_login_client_id));
          !s) {
        return s;
      }
    }
    if (args_.tenant_ping_interval_secs) {
      int64_t v = *args_.tenant_ping_interval_secs;
      if (Status s = check_range(v, 30, 7200); !s) return s;
      if (Status s = set("tenant.ping_interval_secs", std::to_string(v),
                         tenant_layer(&DesktopTenantConfig::ping_interval_secs, v));
          !s) {
        return s;
      }
    }
    if (args_.tenant_ping_timeout_secs) {
      int64_t v = *args_.tenant_ping_timeout_secs;
      if (Status s = check_range(v, 5, 900); !s) return s;
      if (Status s = set("tenant.ping_timeout_secs", std::to_string(v),
                         tenant_layer(&DesktopTenantConfig::ping_timeout_secs, v));
          !s) {
        return s;
      }
    }
    return {};
  }

  ConfigSetArgs args_;
  SettingsFilePaths files_;
};

}  // namespace

std::unique_ptr<Subcommand> make_config_get_command(ConfigGetArgs args,
                                                    std::shared_ptr<const DesktopPaths> paths,
                                                    const EnvSnapshot& env) {
  return std::make_unique<ConfigGetCommand>(args, settings_file_paths(*paths), env);
}

std::unique_ptr<Subcommand> make_config_set_command(ConfigSetArgs args,
                                                    std::shared_ptr<const DesktopPaths> paths) {
  return std::make_unique<ConfigSetCommand>(std::move(args), settings_file_paths(*paths));
}

}  // namespace kestro::desktop
