#include "controlplane/tokens/token_file.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "controlplane/tokens/file_content.hpp"
#include "controlplane/tokens/token_validation.hpp"

namespace kestro::controlplane {
namespace {

constexpr log::Target kLoadLog{"kestro_controlplane::connection::token::file_fetcher::file_token"};
constexpr log::Target kFetchLog{"kestro_controlplane::connection::token::file_fetcher"};
constexpr log::Target kRefreshLog{"kestro_controlplane::token_refresher"};

std::optional<std::string> entry_problem(const FileCloudAccessToken& entry) {
  if (entry.version != kSupportedTokenFileVersion) {
    return fmt::format("Unsupported token version: found {}, expected {}", entry.version,
                       kSupportedTokenFileVersion);
  }
  if (entry.token_type != kExpectedTokenType) {
    return fmt::format("Unexpected token type: found '{}', expected '{}'", entry.token_type,
                       kExpectedTokenType);
  }
  if (!matches_jwt_pattern(entry.access_token)) {
    return std::string("The access token does not have the JWT format");
  }
  return std::nullopt;
}

}  // namespace

Result<TokenFileEntries> load_token_file(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text)
    return fail(fmt::format("Unable to read token file '{}': {}", path, text.error().message()));
  auto parsed = read_token_file(*text);
  if (!parsed) {
    return fail(fmt::format("Unable to parse token file '{}': {}", path, parsed.error().message()));
  }
  TokenFileEntries valid;
  size_t invalid = 0, total = parsed->size();
  for (auto& [tenant, entry] : *parsed) {
    if (auto problem = entry_problem(entry)) {
      kLoadLog.error(
          "Skipping invalid tenant '{}' entry in token file '{}': {}. This tenant will "
          "not receive tokens until the file is fixed.",
          tenant, path, *problem);
      ++invalid;
      continue;
    }
    valid.emplace(tenant, std::move(entry));
  }
  if (valid.empty()) {
    if (invalid > 0) {
      return fail(fmt::format("No valid tenant entries found in token file '{}': invalid={}", path,
                              invalid));
    }
    if (total == 0) kLoadLog.warn("Token file '{}' contains no tenant entries", path);
    return valid;
  }
  if (invalid > 0) {
    kLoadLog.warn("Loaded token file '{}': valid={}, invalid={}", path, valid.size(), invalid);
  }
  return valid;
}

boost::asio::awaitable<Result<TokenFileEntries>> load_all_from_file(std::string path) {
  // The path stays in this frame while the pool reads (g++ 12 destroys a coroutine argument's
  // moved-from captures twice, so the lambda captures nothing it owns).
  const std::string* file = &path;
  co_return co_await spawn_blocking([file] { return load_token_file(*file); });
}

std::optional<FileCloudAccessToken> TokenFileCache::entry(std::string_view tenant) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(tenant);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t TokenFileCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

bool TokenFileCache::replace(const std::string& path, TokenFileEntries entries) {
  std::unique_lock lock(mutex_);
  if (entries.empty() && !entries_.empty()) {
    kFetchLog.error(
        "Token file '{}' reloaded as empty while {} tenant(s) were cached; keeping "
        "cached tokens instead of wiping them",
        path, entries_.size());
    return false;
  }
  entries_ = std::move(entries);
  return true;
}

boost::asio::awaitable<Status> reload_token_file(std::string path, TokenFileCache& cache) {
  auto entries = co_await load_all_from_file(path);
  if (!entries) co_return pass_error(entries);
  cache.replace(path, std::move(*entries));
  co_return Status{};
}

boost::asio::awaitable<void> token_refresher(std::shared_ptr<const Clocks> clocks, std::string path,
                                             std::shared_ptr<TokenFileCache> cache) {
  MonotonicTime next = clocks->monotonic_now();
  for (;;) {
    next = add_clamped(next, kTokenFileRefreshPeriod);
    bool slept = co_await clocks->sleep_until(next);
    if (!slept) co_return;
    if (auto ok = co_await reload_token_file(path, *cache); !ok) {
      kRefreshLog.error("Failed to reload token file: {}. This will be retried in {} seconds.",
                        ok.error().message(), kTokenFileRefreshPeriod.secs());
    }
  }
}

void SharedJwks::set(JwkSet jwks) {
  std::unique_lock lock(mutex_);
  jwks_ = std::move(jwks);
}

Result<ValidatedToken> validate_file_token(const JwkSet& jwks, const TrustedDomains& trusted,
                                           const std::string& audience, int64_t base,
                                           const FileCloudAccessToken& entry) {
  auto prechecked = precheck_token(entry.access_token, trusted);
  if (!prechecked) return pass_error(prechecked);
  return verify_token(entry.access_token, std::move(*prechecked), jwks, audience, base,
                      entry.expires_in);
}

FileTokenFetcher::FileTokenFetcher(std::string tenant, std::shared_ptr<TokenFileCache> cache,
                                   std::shared_ptr<SharedJwks> jwks, TrustedDomains trusted,
                                   std::string audience, std::shared_ptr<const Clocks> clocks)
    : tenant_(std::move(tenant)),
      cache_(std::move(cache)),
      jwks_(std::move(jwks)),
      trusted_(std::move(trusted)),
      audience_(std::move(audience)),
      clocks_(std::move(clocks)) {}

boost::asio::awaitable<Result<CloudAccessToken>> FileTokenFetcher::fetch_token() {
  int64_t base = unix_seconds(clocks_->wall_now());
  kFetchLog.info("Fetching Kestro tenant '{}' token", tenant_);
  auto entry = cache_->entry(tenant_);
  if (!entry)
    co_return fail(fmt::format("Tenant '{}' token not found in shared token file", tenant_));
  Result<ValidatedToken> validated = jwks_->with([&](const JwkSet* jwks) -> Result<ValidatedToken> {
    if (!jwks) return fail("JWKS is not loaded!");
    auto v = validate_file_token(*jwks, trusted_, audience_, base, *entry);
    if (!v) {
      return fail(
          fmt::format("Unable to validate tenant '{}' token: {}", tenant_, v.error().message()));
    }
    return v;
  });
  if (!validated) co_return pass_error(validated);
  kFetchLog.info("Finished fetching Kestro tenant '{}' token", tenant_);
  co_return CloudAccessToken(std::move(*validated));
}

}  // namespace kestro::controlplane
