#pragma once
// The tenant's root CA certificate, fetched once in the background with back-off (2 s doubling to
// 180 s) and handed out as copies. Log target "kestro_controlplane::tenancy".

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "http/client.hpp"

namespace kestro::controlplane {

// The PEM text exactly as the endpoint returned it.
struct RootCaSlot {
  AsyncMutex mutex;
  std::optional<std::string> pem;
};

// One attempt: GET `url` with "accept: application/x-pem-file", at most 10 redirects, 15 s in
// total; only status 200 with content type exactly "application/x-pem-file" is accepted, and the
// body is the certificate. `client` holds the client's other settings (trust, proxy, clocks).
boost::asio::awaitable<Result<std::string>> fetch_root_ca_once(const std::string& url,
                                                               http::ClientSettings client);

// Attempts until one succeeds, then stores the certificate; waits run on `clocks`.
boost::asio::awaitable<void> fetch_tenant_root_ca(std::string url, std::shared_ptr<RootCaSlot> slot,
                                                  std::shared_ptr<const Clocks> clocks,
                                                  http::ClientSettings client);

class TenantRootCaHolder {
 public:
  explicit TenantRootCaHolder(std::string root_ca_url,
                              std::shared_ptr<const Clocks> clocks = system_clocks(),
                              http::ClientSettings client = {})
      : url_(std::move(root_ca_url)), clocks_(std::move(clocks)), client_(std::move(client)) {}

  // Starts a fetch task on `executor`; it does not depend on the holder afterwards.
  template <class Executor, class Token>
  auto spawn_fetch(const Executor& executor, Token&& token) const {
    return kestro::spawn(executor, fetch_tenant_root_ca(url_, slot_, clocks_, client_),
                         std::forward<Token>(token));
  }

  // A copy of the certificate once a fetch has succeeded; never waits for one.
  boost::asio::awaitable<std::optional<std::string>> root_ca() const;

 private:
  std::string url_;
  std::shared_ptr<const Clocks> clocks_;
  http::ClientSettings client_;
  std::shared_ptr<RootCaSlot> slot_ = std::make_shared<RootCaSlot>();
};

}  // namespace kestro::controlplane
