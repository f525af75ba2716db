#include "controlplane/tokens/token_provider.hpp"

#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_completion.hpp"
#include "base/logging.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;

constexpr log::Target kLog{"kestro_controlplane::connection::token"};
constexpr std::string_view kNotRegistered = "The agent is not registered.";

}  // namespace

struct TokenProvider::Flight {
  bool done = false;
  std::optional<Result<CloudAccessToken>> outcome;
  std::vector<Completion<Result<CloudAccessToken>>> waiters;
};

TokenProvider::TokenProvider(std::shared_ptr<TokenStoring> store,
                             std::shared_ptr<TokenFetching> fetcher,
                             std::shared_ptr<const Clocks> clocks)
    : store_(std::move(store)), fetcher_(std::move(fetcher)), clocks_(std::move(clocks)) {}

TokenProvider::~TokenProvider() = default;

asio::awaitable<Result<std::optional<CloudAccessToken>>> TokenProvider::try_get_token() {
  std::optional<CloudAccessToken> stored = co_await store_->token();
  if (!stored) {
    kLog.warn("{}", kNotRegistered);
    co_return fail(std::string(kNotRegistered));
  }
  kLog.debug("Checking for expired token");
  if (!stored->is_expiring(clocks_->wall_now())) {
    kLog.debug("Token not expired");
    co_return std::move(stored);
  }
  kLog.info("Token expired or expiring momentarily. Refreshing token.");
  auto fresh = co_await refresh();
  if (!fresh) co_return pass_error(fresh);
  co_return std::optional<CloudAccessToken>(std::move(*fresh));
}

void TokenProvider::finish(const std::shared_ptr<Flight>& flight,
                           const Result<CloudAccessToken>& outcome) {
  std::vector<Completion<Result<CloudAccessToken>>> waiters;
  {
    std::lock_guard lock(mutex_);
    flight->done = true;
    flight->outcome = outcome;
    waiters = std::move(flight->waiters);
    if (flight_ == flight) flight_.reset();
  }
  for (auto& waiter : waiters) waiter(outcome);
}

asio::awaitable<Result<CloudAccessToken>> TokenProvider::refresh() {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    if (!flight_) {
      flight_ = std::make_shared<Flight>();
      leader = true;
    }
    flight = flight_;
  }
  if (!leader) {
    // Join the refresh in progress; if it has finished meanwhile, take its outcome at once. The
    // initiation captures plain pointers: g++ 12 destroys owning captures of such a lambda twice.
    Flight* joined = flight.get();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(Result<CloudAccessToken>)>(
        [this, joined](auto handler) {
          Completion<Result<CloudAccessToken>> completion(std::move(handler));
          std::unique_lock lock(mutex_);
          if (joined->done) {
            auto outcome = *joined->outcome;
            lock.unlock();
            completion(std::move(outcome));
            return;
          }
          joined->waiters.push_back(std::move(completion));
        },
        asio::use_awaitable);
  }

  // Should this coroutine be destroyed before the fetch ends, the waiters are not left hanging.
  struct Abandon {
    TokenProvider* self;
    std::shared_ptr<Flight> flight;
    bool armed = true;
    ~Abandon() {
      if (armed) self->finish(flight, fail("The token refresh was abandoned."));
    }
  } abandon{this, flight};

  Result<CloudAccessToken> fetched = co_await fetcher_->fetch_token();
  Result<CloudAccessToken> outcome = fail("");
  if (fetched) {
    co_await store_->set_token(*fetched);
    outcome = std::move(fetched);
  } else {
    std::string text =
        "Unable to get a new token from Agent Controller: " + fetched.error().message();
    kLog.error("{}", text);
    outcome = std::unexpected(Error(fetched.error().kind(), std::move(text)));
  }
  abandon.armed = false;
  finish(flight, outcome);
  co_return outcome;
}

asio::awaitable<std::optional<CloudAccessToken>> InMemoryTokenStore::token() {
  auto guard = co_await mutex_.lock();
  co_return token_;
}

asio::awaitable<void> InMemoryTokenStore::set_token(CloudAccessToken token) {
  auto guard = co_await mutex_.lock();
  token_ = std::move(token);
}

asio::awaitable<std::optional<CloudAccessToken>> StaticToken::token() { co_return token_; }

asio::awaitable<void> StaticToken::set_token(CloudAccessToken) { co_return; }

asio::awaitable<Result<CloudAccessToken>> StaticToken::fetch_token() { co_return token_; }

}  // namespace kestro::controlplane
