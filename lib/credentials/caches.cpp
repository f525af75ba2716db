#include "credentials/caches.hpp"

namespace kestro::credentials {

SharedDirectiveCache make_directive_cache(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<RwLocked<DirectiveCache>>(
      std::make_unique<TtlHashMap<std::string, SharedDirective>>(std::move(clocks)));
}

SharedDirectiveCache directive_cache(bool disabled) {
  if (disabled) {
    return std::make_shared<RwLocked<DirectiveCache>>(
        std::make_unique<NoopTtlCache<std::string, SharedDirective>>());
  }
  static const SharedDirectiveCache instance = make_directive_cache(system_clocks());
  return instance;
}

SharedCredentialsCache make_credentials_cache(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<RwLocked<CredentialsCache>>(
      std::make_unique<CredentialsCache>(std::move(clocks)));
}

SharedCredentialsCache credentials_cache() {
  static const SharedCredentialsCache instance = make_credentials_cache(system_clocks());
  return instance;
}

}  // namespace kestro::credentials
