#include "desktop/common/config.hpp"

#include <fmt/format.h>

#include "base/cli.hpp"
#include "base/files.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "layered_config/loader.hpp"
#include "desktop/common/shell.hpp"

namespace kestro::json {

template <>
struct JsonRecord<desktop::DesktopProxyConfig> {
  static constexpr std::string_view expecting = "struct DesktopProxyConfig";
  static constexpr auto fields =
      std::make_tuple(optional("http_port", &desktop::DesktopProxyConfig::http_port));
};

template <>
struct JsonRecord<desktop::DesktopTenantConfig> {
  using T = desktop::DesktopTenantConfig;
  static constexpr std::string_view expecting = "struct DesktopTenantConfig";
  static constexpr auto fields =
      std::make_tuple(optional("stack_domain", &T::stack_domain), optional("id", &T::id),
                      optional("login_client_id", &T::login_client_id),
                      optional("ping_interval_secs", &T::ping_interval_secs),
                      optional("ping_timeout_secs", &T::ping_timeout_secs));
};

template <>
struct JsonRecord<desktop::DesktopConfigLayer> {
  using T = desktop::DesktopConfigLayer;
  static constexpr std::string_view expecting = "struct DesktopConfigLayer";
  static constexpr auto fields =
      std::make_tuple(optional("log_level", &T::log_level), optional("proxy", &T::proxy),
                      optional("tenant", &T::tenant));
};

}  // namespace kestro::json

namespace kestro::desktop {
namespace {

template <class T>
void take(std::optional<T>& into, const std::optional<T>& later) {
  if (later) into = later;
}

bool tenant_is_empty(const DesktopTenantConfig& t) {
  return !t.stack_domain && !t.id && !t.login_client_id && !t.ping_interval_secs &&
         !t.ping_timeout_secs;
}

}  // namespace

void DesktopTenantConfig::merge(const DesktopTenantConfig& later) {
  take(stack_domain, later.stack_domain);
  take(id, later.id);
  take(login_client_id, later.login_client_id);
  take(ping_interval_secs, later.ping_interval_secs);
  take(ping_timeout_secs, later.ping_timeout_secs);
}

void DesktopConfigLayer::merge(const DesktopConfigLayer& later) {
  take(log_level, later.log_level);
  if (later.proxy) {
    if (!proxy) {
      proxy = later.proxy;
    } else {
      take(proxy->http_port, later.proxy->http_port);
    }
  }
  if (later.tenant) {
    if (!tenant) {
      tenant = later.tenant;
    } else {
      tenant->merge(*later.tenant);
    }
  }
}

std::string DesktopConfigLayer::serialize() const {
  std::string out;
  out.reserve(128);
  json::JsonWriter w(out, json::NumberForm::standard, json::JsonWriter::Style::pretty);
  w.begin_object();
  if (log_level) w.key("log_level").string(*log_level);
  if (proxy && proxy->http_port) {
    w.key("proxy").begin_object().key("http_port").number(*proxy->http_port).end_object();
  }
  if (tenant && !tenant_is_empty(*tenant)) {
    w.key("tenant").begin_object();
    if (tenant->stack_domain) w.key("stack_domain").string(*tenant->stack_domain);
    if (tenant->id) w.key("id").string(*tenant->id);
    if (tenant->login_client_id) w.key("login_client_id").string(*tenant->login_client_id);
    if (tenant->ping_interval_secs) w.key("ping_interval_secs").number(*tenant->ping_interval_secs);
    if (tenant->ping_timeout_secs) w.key("ping_timeout_secs").number(*tenant->ping_timeout_secs);
    w.end_object();
  }
  w.end_object();
  return out;
}

Result<DesktopConfigLayer> DesktopConfigLayer::deserialize(std::string_view text) {
  Result<DesktopConfigLayer> layer = json::read_json<DesktopConfigLayer>(text);
  if (!layer) return pass_error(layer);
  return std::move(*layer);
}

Status check_range(int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max) {
    return fail(ConfigError::Range, fmt::format("Must be between {} and {}", min, max));
  }
  return {};
}

Result<uint16_t> check_http_port(int64_t value) {
  if (Status s = check_range(value, 1, 65535); !s) {
    return fail(ConfigError::Range, "Invalid HTTP proxy port: " + s.error().message());
  }
  return static_cast<uint16_t>(value);
}

Result<DesktopConfig> DesktopConfig::from_layer(DesktopConfigLayer layer) {
  DesktopConfig config;
  if (layer.log_level) {
    auto level = types::log_level_from_str(*layer.log_level);
    if (!level) return pass_error(level);
    config.log_level = *level;
  }
  const DesktopTenantConfig tenant = layer.tenant.value_or(DesktopTenantConfig{});
  config.stack_domain = tenant.stack_domain.value_or(std::string(kDefaultStackDomain));
  if (tenant.ping_interval_secs) {
    if (Status s = check_range(*tenant.ping_interval_secs, 30, 7200); !s) {
      return pass_error(s);
    }
    config.ping_interval = Duration::from_secs(static_cast<uint64_t>(*tenant.ping_interval_secs));
  }
  if (tenant.ping_timeout_secs) {
    if (Status s = check_range(*tenant.ping_timeout_secs, 5, 900); !s) {
      return pass_error(s);
    }
    config.ping_timeout = Duration::from_secs(static_cast<uint64_t>(*tenant.ping_timeout_secs));
  }
  if (layer.proxy && layer.proxy->http_port) {
    auto port = check_http_port(*layer.proxy->http_port);
    if (!port) return pass_error(port);
    config.http_port = *port;
  }
  return config;
}

DesktopConfigLayer default_config_layer() {
  DesktopConfigLayer layer;
  layer.log_level = "info";
  layer.proxy = DesktopProxyConfig{kDefaultHttpProxyPort};
  DesktopTenantConfig tenant;
  tenant.ping_interval_secs = 60;
  tenant.ping_timeout_secs = 60;
  layer.tenant = tenant;
  return layer;
}

Result<DesktopConfigLayer> env_config_layer(const EnvSnapshot& env) {
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto value = env_snapshot_text(env, name);
    if (!value) return std::nullopt;  // not UTF-8: as if unset
    return *value;
  };
  Status failed;
  auto integer = [&](std::string_view name) -> std::optional<int64_t> {
    if (!failed) return std::nullopt;
    auto value = text(name);
    if (!value) return std::nullopt;
    auto parsed = cli::parse_signed(*value);
    if (!parsed) {
      failed = fail(ConfigError::Environment,
                    fmt::format("Unable to parse {}: {}", name, parsed.error().message()));
      return std::nullopt;
    }
    return *parsed;
  };
  DesktopConfigLayer layer;
  layer.log_level = text("KESTRO_LOG_LEVEL");
  DesktopProxyConfig proxy;
  DesktopTenantConfig tenant;
  proxy.http_port = integer("KESTRO_PROXY_HTTP_PORT");
  tenant.ping_interval_secs = integer("KESTRO_TENANT_GRPC_PING_INTERVAL_SECS");
  tenant.ping_timeout_secs = integer("KESTRO_TENANT_GRPC_PING_TIMEOUT_SECS");
  if (!failed) return pass_error(failed);
  tenant.stack_domain = text("KESTRO_STACK_DOMAIN");
  tenant.id = text("KESTRO_TENANT_ID");
  tenant.login_client_id = text("KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID");
  layer.proxy = proxy;
  layer.tenant = tenant;
  return layer;
}

boost::asio::awaitable<Result<std::optional<DesktopConfigLayer>>> read_config_layer(
    std::filesystem::path path) {
  co_return co_await layered_config::read_config_layer<DesktopConfigLayer>(
      std::move(path), &DesktopConfigLayer::deserialize);
}

boost::asio::awaitable<Result<UserSettings>> read_user_settings(const SettingsFilePaths& files) {
  Result<std::optional<DesktopConfigLayer>> user = co_await read_config_layer(files.user_settings);
  if (!user) co_return pass_error(user);
  if (*user || files.legacy_user_settings.empty()) co_return UserSettings{std::move(*user), false};
  std::error_code ec;
  if (std::filesystem::symlink_status(files.user_settings, ec).type() !=
      std::filesystem::file_type::not_found) {
    co_return UserSettings{};  // something is there that reads as nothing: not shadowed
  }
  Result<std::optional<DesktopConfigLayer>> legacy =
      co_await read_config_layer(files.legacy_user_settings);
  if (!legacy) co_return pass_error(legacy);
  const bool found = legacy->has_value();
  co_return UserSettings{std::move(*legacy), found};
}

SettingsWriteSteps file_system_settings_steps() {
  return SettingsWriteSteps{
      [](const std::filesystem::path& dir) -> Status {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
          return std::unexpected(Error(
              ConfigError::Io, fmt::format("Unable to create {}: {}", dir.string(), ec.message())));
        }
        return {};
      },
      [](const std::filesystem::path& file, std::string_view bytes) -> Status {
        Status replaced = replace_file(file, bytes, 0600);
        if (!replaced) return std::unexpected(Error(ConfigError::Io, replaced.error().message()));
        return {};
      },
      [](const std::filesystem::path& file) -> Status {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        if (ec) {
          return std::unexpected(Error(ConfigError::Io, fmt::format("Unable to remove {}: {}",
                                                                    file.string(), ec.message())));
        }
        return {};
      }};
}

Status write_user_settings(const SettingsFilePaths& files, std::string_view bytes, bool from_legacy,
                           const SettingsWriteSteps& steps) {
  if (from_legacy) {
    if (Status made = steps.make_directory(files.user_settings.parent_path()); !made) return made;
  }
  if (Status written = steps.write(files.user_settings, bytes); !written) return written;
  std::error_code ec;
  if (!files.legacy_user_settings.empty() &&
      std::filesystem::symlink_status(files.legacy_user_settings, ec).type() ==
          std::filesystem::file_type::regular) {
    (void)steps.remove(files.legacy_user_settings);
  }
  return {};
}

boost::asio::awaitable<Result<DesktopConfigLayer>> load_desktop_config(
    SettingsFilePaths files, EnvSnapshot env, std::optional<DesktopConfigLayer> command_line) {
  Result<DesktopConfigLayer> environment = env_config_layer(env);
  if (!environment) co_return pass_error(environment);
  Result<std::optional<DesktopConfigLayer>> machine =
      co_await read_config_layer(files.default_settings);
  if (!machine) co_return pass_error(machine);
  Result<UserSettings> user = co_await read_user_settings(files);
  if (!user) co_return pass_error(user);
  Result<std::optional<DesktopConfigLayer>> managed =
      co_await read_config_layer(files.managed_settings);
  if (!managed) co_return pass_error(managed);
  std::optional<DesktopConfigLayer> env_layer(std::move(*environment));
  co_return layered_config::merge_layers(
      default_config_layer(), {&*machine, &user->layer, &env_layer, &command_line, &*managed},
      &DesktopConfigLayer::merge);
}

}  // namespace kestro::desktop
