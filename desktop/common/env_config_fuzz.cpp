// The environment's settings layer (`env_config_layer`) on any values: line i of the input is
// the value of the i-th KESTRO_ variable below ("!" alone leaves it unset); the layer is merged
// over the defaults and resolved as the configuration loader does.
//
// A layer that reads always has its proxy and tenant groups, a text variable lands unchanged
// when it is UTF-8 and is left out otherwise, and the layer's settings-file form reads back to
// the same form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"
#include "desktop/common/config.hpp"
#include "layered_config/loader.hpp"

namespace {

constexpr std::string_view kNames[] = {
    "KESTRO_LOG_LEVEL",
    "KESTRO_PROXY_HTTP_PORT",
    "KESTRO_TENANT_GRPC_PING_INTERVAL_SECS",
    "KESTRO_TENANT_GRPC_PING_TIMEOUT_SECS",
    "KESTRO_STACK_DOMAIN",
    "KESTRO_TENANT_ID",
    "KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID",
};

void check_text(const kestro::desktop::EnvSnapshot& env, std::string_view name,
                const std::optional<std::string>& member) {
  auto it = env.find(name);
  if (it == env.end() || !kestro::unicode::is_valid_utf8(it->second)) {
    if (member) std::abort();
  } else if (member != it->second) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestro::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  EnvSnapshot env;
  for (std::string_view name : kNames) {
    if (text.empty()) break;
    size_t end = text.find('\n');
    std::string_view value = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (value != "!") env.emplace(std::string(name), std::string(value));
  }

  auto layer = env_config_layer(env);
  if (!layer) return 0;
  if (!layer->proxy || !layer->tenant) std::abort();
  check_text(env, "KESTRO_LOG_LEVEL", layer->log_level);
  check_text(env, "KESTRO_STACK_DOMAIN", layer->tenant->stack_domain);
  check_text(env, "KESTRO_TENANT_ID", layer->tenant->id);
  check_text(env, "KESTRO_DESKTOP_USER_LOGIN_CLIENT_ID", layer->tenant->login_client_id);

  const std::string written = layer->serialize();
  auto again = DesktopConfigLayer::deserialize(written);
  if (!again || again->serialize() != written) std::abort();

  const std::optional<DesktopConfigLayer> env_layer = *layer;
  DesktopConfigLayer merged = kestro::layered_config::merge_layers(
      default_config_layer(), {&env_layer}, &DesktopConfigLayer::merge);
  (void)DesktopConfig::from_layer(std::move(merged));
  return 0;
}
