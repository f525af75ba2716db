#pragma once
// The login callback server: GET "/callback" redeems the authorization code and records the
// outcome for the waiting login, GET "/assets/{filename}" serves the result page's files. It
// serves the listener the login bound on 127.0.0.1 until the exchange's cancellation token is
// cancelled, which the handler does 5 seconds (on the exchange's clocks) after the first callback
// that reached the code exchange. Only connections of this user are served, a bounded number at
// once, and a request that stalls half-way is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "openid_client/exchange.hpp"

namespace kestro::openid_client {

inline constexpr Duration kShutdownDelay = Duration::from_secs(5);
// At most this many connections are served at once (the others wait in the backlog); a request,
// once its first byte has come, must be whole within the limit; a failed accept is retried after
// a pause growing from the first to the last value.
inline constexpr size_t kMaxSessions = 16;
inline constexpr Duration kRequestLimit = Duration::from_secs(10);
// How long a stopping server waits for its sessions, for each step of their drain.
inline constexpr Duration kSessionDrainLimit = Duration::from_secs(5);
inline constexpr Duration kAcceptRetryFirst = Duration::from_millis(10);
inline constexpr Duration kAcceptRetryMax = Duration::from_secs(1);

struct PageResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The result page: the template with its three placeholders replaced, status 200, text/html.
PageResponse render_result_page(bool is_error, std::string_view highlighted,
                                std::string_view explanation);

// The highlighted text and explanation of a provider's `error` code (exact comparison).
struct ProviderErrorText {
  std::string_view highlighted;
  std::string_view explanation;
};
ProviderErrorText provider_error_text(std::string_view error);

struct KnownAsset {
  std::string_view name;
  std::string_view content_type;
  std::string_view gzip_bytes;
};
const std::vector<KnownAsset>& known_assets();

// One request of the server: the method and request target as received.
boost::asio::awaitable<PageResponse> handle_request(
    std::string_view method, std::string_view target,
    std::shared_ptr<OpenIdAuthCodeExchange> exchange);

// Serves `acceptor` until the exchange's cancellation; open connections are closed then.
// Connections whose client socket belongs to another user are closed with a warning before a
// byte is read.
boost::asio::awaitable<Status> serve_callback(boost::asio::ip::tcp::acceptor acceptor,
                                              std::shared_ptr<OpenIdAuthCodeExchange> exchange);

}  // namespace kestro::openid_client
