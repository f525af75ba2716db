#pragma once
// The two process-wide caches of credential resolution and directive resolution.
//
// - The directive cache: key text (`directive_cache_key`) to directive, a polymorphic
//   `TtlCache` so that a disabled cache is a `NoopTtlCache`. Purged every 300 s by a task the
//   proxy daemon starts and supervises (`purge_periodically`). Log target
//   "kestro_caching::directive_cache".
// - The credentials cache: (shared `CredentialsCacheKey`, credential name) to the credential and
//   the authorization chain of the answer that delivered it. Purged every 60 s by a task the
//   proxy daemon starts among its own. Log target "kestro_caching::credentials_cache".
//
// Both are created on first use, once per process, and live until the process ends.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "controlplane/client/client.hpp"
#include "credentials/cache_keys.hpp"
#include "credentials/ttl_cache.hpp"
#include "directive/model.hpp"
#include "types/uuid.hpp"

namespace kestro::credentials {

// --- A cache that keeps nothing ------------------------------------------------------------------

template <class K, class V>
class NoopTtlCache final : public TtlCache<K, V> {
 public:
  void insert(K, V, SystemTime) override {}
  const V* get(const K&) const override { return nullptr; }
  size_t len() const override { return 0; }
  bool is_empty() const override { return true; }
  std::vector<const K*> keys() const override { return {}; }
  std::vector<const V*> values() const override { return {}; }
  void purge_expired() override {}
};

// --- Directive cache -----------------------------------------------------------------------------

// A cached directive is one shared record: a tunnel keeps the record it was resolved with for
// its whole life, without a copy of its own.
using SharedDirective = std::shared_ptr<const directive::AgentProxyDirective>;
using DirectiveCache = TtlCache<std::string, SharedDirective>;
using SharedDirectiveCache = std::shared_ptr<RwLocked<DirectiveCache>>;

constexpr Duration kDirectiveCachePurgePeriod = Duration::from_secs(300);

// Disabled: a new no-op cache of its own for every call. Otherwise a handle to the process-wide
// cache (on the system clocks).
SharedDirectiveCache directive_cache(bool disabled);
// A new, unshared directive cache on `clocks` (tests, and the process-wide one).
SharedDirectiveCache make_directive_cache(std::shared_ptr<const Clocks> clocks);

// --- Credentials cache ---------------------------------------------------------------------------

struct CachedCredential {
  controlplane::ReceivedCredential credential;
  std::optional<std::vector<types::Uuid>> authorization_chain;
};

// The stored key: the shared key record of one request, and one credential name.
struct CredentialsEntryKey {
  std::shared_ptr<const CredentialsCacheKey> key;
  std::string name;
};
// A lookup without building a stored key.
struct CredentialsLookup {
  const CredentialsCacheKey* key;
  std::string_view name;
};

struct CredentialsEntryHash {
  using is_transparent = void;
  static size_t combine(size_t key_hash, std::string_view name) noexcept {
    size_t h = std::hash<std::string_view>{}(name);
    return key_hash ^ (h + 0x9e3779b97f4a7c15ULL + (key_hash << 6) + (key_hash >> 2));
  }
  size_t operator()(const CredentialsEntryKey& k) const noexcept {
    return combine(k.key->hash(), k.name);
  }
  size_t operator()(const CredentialsLookup& k) const noexcept {
    return combine(k.key->hash(), k.name);
  }
};

struct CredentialsEntryEq {
  using is_transparent = void;
  static bool same(const CredentialsCacheKey* a, std::string_view an, const CredentialsCacheKey* b,
                   std::string_view bn) noexcept {
    return an == bn && (a == b || *a == *b);
  }
  bool operator()(const CredentialsEntryKey& a, const CredentialsEntryKey& b) const noexcept {
    return same(a.key.get(), a.name, b.key.get(), b.name);
  }
  bool operator()(const CredentialsLookup& a, const CredentialsEntryKey& b) const noexcept {
    return same(a.key, a.name, b.key.get(), b.name);
  }
  bool operator()(const CredentialsEntryKey& a, const CredentialsLookup& b) const noexcept {
    return same(a.key.get(), a.name, b.key, b.name);
  }
};

using CredentialsCache =
    TtlHashMap<CredentialsEntryKey, CachedCredential, CredentialsEntryHash, CredentialsEntryEq>;
using SharedCredentialsCache = std::shared_ptr<RwLocked<CredentialsCache>>;

constexpr Duration kCredentialsCachePurgePeriod = Duration::from_secs(60);

// The process-wide credentials cache, made by the first call; its purge task
// (`purge_periodically`) is its user's.
SharedCredentialsCache credentials_cache();
// A new credentials cache on `clocks`.
SharedCredentialsCache make_credentials_cache(std::shared_ptr<const Clocks> clocks);

}  // namespace kestro::credentials
