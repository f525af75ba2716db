#include "controlplane/tokens/root_ca.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "http/status.hpp"
#include "types/user_agent.hpp"
#include "url/url.hpp"

namespace kestro::controlplane {
namespace {

constexpr log::Target kLog{"kestro_controlplane::tenancy"};
constexpr std::string_view kPemType = "application/x-pem-file";

std::string printable_header_value(std::string_view value) {
  if (!ascii::is_visible_or_blank(value)) return "<non-ascii header value>";
  return std::string(value);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> fetch_root_ca_once(const std::string& url,
                                                               http::ClientSettings settings) {
  kLog.info("Fetching Kestro tenant root CA certificate.");
  settings.redirects = http::RedirectPolicy::limited(10);
  settings.user_agent = (co_await types::get_user_agent()).value;
  settings.total_timeout = Duration::from_secs(15);
  settings.max_idle_per_origin = 0;  // a client of one attempt keeps no idle connections
  auto client = http::Client::create(std::move(settings));
  if (!client) co_return pass_error(client);
  auto parsed = url::Url::parse(url);
  if (!parsed) co_return fail(format_error_chain(parsed.error()));
  http::ClientRequest request;
  request.url = std::move(*parsed);
  if (auto ok = request.headers.append("accept", std::string(kPemType)); !ok) {
    co_return pass_error(ok);
  }
  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return fail(format_error_chain(response.error()));
  if (response->head.status != 200) {
    co_return fail(
        fmt::format("Unable to fetch the tenant root CA certificate ({}). Status code: {}.", url,
                    http::status_text(response->head.status)));
  }
  const http::HeaderEntry* type = response->head.headers.find("content-type");
  if (!type) co_return fail("Missing content-type for tenant root CA certificate response.");
  if (type->value != kPemType) {
    co_return fail(fmt::format("Unexpected content-type for tenant root CA cert call: {}",
                               printable_header_value(type->value)));
  }
  auto body = co_await http::collect_body(*response->body);
  if (!body) co_return pass_error(body);
  kLog.info("Successfully fetched Kestro tenant root CA certificate.");
  co_return std::move(body->data);
}

boost::asio::awaitable<void> fetch_tenant_root_ca(std::string url, std::shared_ptr<RootCaSlot> slot,
                                                  std::shared_ptr<const Clocks> clocks,
                                                  http::ClientSettings client) {
  ExponentialBackoff backoff{Duration::from_secs(2), Duration::from_secs(2),
                             Duration::from_secs(180), 2};
  for (;;) {
    auto pem = co_await fetch_root_ca_once(url, client);
    if (pem) {
      auto guard = co_await slot->mutex.lock();
      slot->pem = std::move(*pem);
      co_return;
    }
    kLog.error("{}", pem.error().message());
    kLog.error("Tenant root CA certificate could not be fetched. Will try again in {} seconds.",
               backoff.current.secs());
    bool slept = co_await clocks->sleep_for(backoff.current);
    if (!slept) co_return;
    next_backoff(backoff);
  }
}

boost::asio::awaitable<std::optional<std::string>> TenantRootCaHolder::root_ca() const {
  auto guard = co_await slot_->mutex.lock();
  co_return slot_->pem;
}

}  // namespace kestro::controlplane
