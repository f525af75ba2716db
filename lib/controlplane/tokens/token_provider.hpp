#pragma once
// How components store, fetch and provide control-plane tokens, and the library's provider: it
// hands out the stored token and refreshes it from its fetcher 5 s before it expires. Concurrent
// callers that find the token expiring share one refresh and its outcome.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"

namespace kestro::controlplane {

class TokenStoring {
 public:
  virtual ~TokenStoring() = default;
  // A copy of the held token, if any.
  virtual boost::asio::awaitable<std::optional<CloudAccessToken>> token() = 0;
  virtual boost::asio::awaitable<void> set_token(CloudAccessToken token) = 0;
};

class TokenFetching {
 public:
  virtual ~TokenFetching() = default;
  virtual boost::asio::awaitable<Result<CloudAccessToken>> fetch_token() = 0;
};

class TokenProviding {
 public:
  virtual ~TokenProviding() = default;
  // A token, no token (nothing to give yet), or an error.
  virtual boost::asio::awaitable<Result<std::optional<CloudAccessToken>>> try_get_token() = 0;
};

// Log target "kestro_controlplane::connection::token". An empty store is the error "The agent is
// not registered." (never "no token"); a failed refresh is "Unable to get a new token from Agent
// Controller: <fetcher's message>" and leaves the stored token as it was.
class TokenProvider final : public TokenProviding {
 public:
  TokenProvider(std::shared_ptr<TokenStoring> store, std::shared_ptr<TokenFetching> fetcher,
                std::shared_ptr<const Clocks> clocks = system_clocks());
  ~TokenProvider() override;

  boost::asio::awaitable<Result<std::optional<CloudAccessToken>>> try_get_token() override;

 private:
  struct Flight;
  boost::asio::awaitable<Result<CloudAccessToken>> refresh();
  void finish(const std::shared_ptr<Flight>& flight, const Result<CloudAccessToken>& outcome);

  std::shared_ptr<TokenStoring> store_;
  std::shared_ptr<TokenFetching> fetcher_;
  std::shared_ptr<const Clocks> clocks_;
  std::mutex mutex_;
  std::shared_ptr<Flight> flight_;  // the refresh in progress, if any
};

class InMemoryTokenStore final : public TokenStoring {
 public:
  explicit InMemoryTokenStore(std::optional<CloudAccessToken> initial = std::nullopt)
      : token_(std::move(initial)) {}

  boost::asio::awaitable<std::optional<CloudAccessToken>> token() override;
  boost::asio::awaitable<void> set_token(CloudAccessToken token) override;

 private:
  AsyncMutex mutex_;
  std::optional<CloudAccessToken> token_;
};

// One token for its whole life: `set_token` discards what it is given; `fetch_token` never fails.
class StaticToken final : public TokenStoring, public TokenFetching {
 public:
  explicit StaticToken(CloudAccessToken token) : token_(std::move(token)) {}

  boost::asio::awaitable<std::optional<CloudAccessToken>> token() override;
  boost::asio::awaitable<void> set_token(CloudAccessToken token) override;
  boost::asio::awaitable<Result<CloudAccessToken>> fetch_token() override;

 private:
  const CloudAccessToken token_;
};

}  // namespace kestro::controlplane
