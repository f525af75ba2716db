#pragma once
// The HTTP client's TLS context (the client's files; not for other users): the trust anchors (the
// platform's, read once per set of sources, or a given store, and extra PEM anchors), the client
// certificate, ALPN, and the cache of TLS sessions that lets a new connection resume.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/error.hpp"
#include "http/client_settings.hpp"

namespace kestro::http::client_detail {

// The TLS sessions of one client by connection key ("https://host:port", with its proxy), so
// that a new connection to the same origin resumes instead of a full handshake. A session is
// only ever offered to the origin whose verified handshake made it (same name, SNI and port);
// the name checks of a full handshake are set on every connection all the same.
class SessionCache {
 public:
  SessionCache() = default;
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;
  ~SessionCache() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }
  // Takes `session`'s reference.
  void put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(key, session);
    if (!inserted) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
  }
  // A new reference, or null.
  SSL_SESSION* get1(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  void drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(key); it != sessions_.end()) {
      SSL_SESSION_free(it->second);
      sessions_.erase(it);
    }
  }

  // The cache of an SSL_CTX, and the connection key of an SSL.
  static int ctx_index() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
          delete static_cast<SessionCache*>(p);
        });
    return index;
  }
  static int ssl_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
          delete static_cast<std::string*>(p);
        });
    return index;
  }
  static SessionCache* of(SSL_CTX* ctx) {
    return static_cast<SessionCache*>(SSL_CTX_get_ex_data(ctx, ctx_index()));
  }
  // OpenSSL's new-session callback. The cache keeps a copy: OpenSSL marks a connection's own
  // session not resumable when the connection is freed without a close_notify, which is how a
  // "connection: close" response or an idle close ends here (and a session may be resumed
  // after such a close since TLS 1.1).
  static int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* cache = of(SSL_get_SSL_CTX(ssl));
    auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, ssl_index()));
    if (!cache || !key || !SSL_SESSION_is_resumable(session)) return 0;
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->put(*key, copy);
    return 0;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// The client's TLS context for `settings`, or the settings' error (`ClientError::InvalidSettings`).
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const ClientSettings& settings);

// The chain and the key into the context, as every connection with a client certificate has
// them; false when they do not load together.
bool load_client_certificate(boost::asio::ssl::context& ctx, const ClientCertificate& cert);

}  // namespace kestro::http::client_detail
