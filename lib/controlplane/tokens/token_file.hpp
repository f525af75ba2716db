#pragma once
// Tokens from a shared JSON file written by another process, one entry per tenant: the loader
// with its per-entry checks, the cache the refresher fills every 60 s, and the per-tenant fetcher
// that validates the cached token against the shared key set and an expected audience.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "controlplane/tokens/jws.hpp"
#include "controlplane/payload/payload_tokens.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "controlplane/tokens/trusted_domains.hpp"

namespace kestro::controlplane {

inline constexpr Duration kTokenFileRefreshPeriod = Duration::from_secs(60);

// Reads and checks the token file (blocking; see `load_all_from_file`). Entries with another
// version, a token type other than "Bearer" or a token that is no JWT are skipped with an error
// line naming the tenant and the reason (never the token).
Result<TokenFileEntries> load_token_file(const std::string& path);

// `load_token_file` on the blocking pool of the calling task's runtime.
boost::asio::awaitable<Result<TokenFileEntries>> load_all_from_file(std::string path);

// The tenants' entries, shared by the refresher (writer) and the fetchers (readers). Locks are
// held only to copy an entry or swap the whole content.
class TokenFileCache {
 public:
  std::optional<FileCloudAccessToken> entry(std::string_view tenant) const;
  size_t size() const;
  // Keep-cache rule: an empty map does not replace a non-empty cache (false, with an error line).
  bool replace(const std::string& path, TokenFileEntries entries);

 private:
  mutable std::shared_mutex mutex_;
  TokenFileEntries entries_;
};

// Loads the file and updates the cache.
boost::asio::awaitable<Status> reload_token_file(std::string path, TokenFileCache& cache);

// Reloads the file 60 s after the start and every 60 s after that (never at the start), logging
// failures; runs until cancelled.
boost::asio::awaitable<void> token_refresher(std::shared_ptr<const Clocks> clocks, std::string path,
                                             std::shared_ptr<TokenFileCache> cache);

template <class Executor, class Token>
auto spawn_token_refresher(const Executor& executor, std::shared_ptr<const Clocks> clocks,
                           std::string path, std::shared_ptr<TokenFileCache> cache, Token&& token) {
  return kestro::spawn(executor,
                       token_refresher(std::move(clocks), std::move(path), std::move(cache)),
                       std::forward<Token>(token));
}

// The issuer's key set, filled by the host before the fetchers are used.
class SharedJwks {
 public:
  void set(JwkSet jwks);
  // Runs `f(const JwkSet*)` under the read lock (null while no set is loaded).
  template <class F>
  auto with(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(jwks_ ? &*jwks_ : nullptr);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<JwkSet> jwks_;
};

Result<ValidatedToken> validate_file_token(const JwkSet& jwks, const TrustedDomains& trusted,
                                           const std::string& audience, int64_t base,
                                           const FileCloudAccessToken& entry);

// One tenant's token source. Log target "kestro_controlplane::connection::token::file_fetcher".
class FileTokenFetcher final : public TokenFetching {
 public:
  FileTokenFetcher(std::string tenant, std::shared_ptr<TokenFileCache> cache,
                   std::shared_ptr<SharedJwks> jwks, TrustedDomains trusted, std::string audience,
                   std::shared_ptr<const Clocks> clocks = system_clocks());

  boost::asio::awaitable<Result<CloudAccessToken>> fetch_token() override;

 private:
  std::string tenant_;
  std::shared_ptr<TokenFileCache> cache_;
  std::shared_ptr<SharedJwks> jwks_;
  TrustedDomains trusted_;
  std::string audience_;
  std::shared_ptr<const Clocks> clocks_;
};

}  // namespace kestro::controlplane
