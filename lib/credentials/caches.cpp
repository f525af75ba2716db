#include "credentials/caches.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/runtime.hpp"

namespace kestro::credentials {

void start_purging_detached(const boost::asio::any_io_executor& executor,
                            boost::asio::awaitable<void> task) {
  kestro::spawn(executor, std::move(task), boost::asio::detached);
}

SharedDirectiveCache make_directive_cache(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<RwLocked<DirectiveCache>>(
      std::make_unique<TtlHashMap<std::string, directive::AgentProxyDirective>>(std::move(clocks)));
}

SharedDirectiveCache directive_cache(bool disabled) {
  if (disabled) {
    return std::make_shared<RwLocked<DirectiveCache>>(
        std::make_unique<NoopTtlCache<std::string, directive::AgentProxyDirective>>());
  }
  static const SharedDirectiveCache instance = make_directive_cache(system_clocks());
  return instance;
}

SharedCredentialsCache make_credentials_cache(std::shared_ptr<const Clocks> clocks) {
  return std::make_shared<RwLocked<CredentialsCache>>(
      std::make_unique<CredentialsCache>(std::move(clocks)));
}

SharedCredentialsCache create_credentials_cache(const boost::asio::any_io_executor& executor,
                                                std::shared_ptr<const Clocks> clocks) {
  auto cache = make_credentials_cache(clocks);
  start_purging(executor, cache, std::move(clocks), kCredentialsCachePurgePeriod);
  return cache;
}

SharedCredentialsCache credentials_cache(const boost::asio::any_io_executor& executor) {
  static const SharedCredentialsCache instance =
      create_credentials_cache(executor, system_clocks());
  return instance;
}

}  // namespace kestro::credentials
