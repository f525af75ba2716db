#pragma once
// Request filter 9: takes from the request the values the directive's collect requests name (a
// header's text, a value of the JSON body, the access key id of a SigV4 signature) and has the
// certificate signing requests answered; stores them as the exchange's `collected_data`. The
// body is read, parsed and written back once, and only when a body value is asked for.

#include <memory>
#include <optional>
#include <string>

#include "http/headers.hpp"
#include "http/message.hpp"
#include "proxy/resolution/collect_resolving.hpp"
#include "proxy/exchange/filter.hpp"

namespace kestro::proxy::filters {

class HttpDataCollector final : public Filter {
 public:
  explicit HttpDataCollector(std::shared_ptr<CsrCollectResolving> csr = nullptr)
      : csr_(csr ? std::move(csr) : credential_csr_collect_resolution()) {}
  std::string_view name() const noexcept override { return "HttpDataCollector"; }
  const FilterEntry& entry() const noexcept override;
  Started start(ExchangeContext& context, WorkloadMessage& message) override;

 private:
  // The whole work, awaited, for an exchange that `start` does not settle.
  boost::asio::awaitable<Finish> work(ExchangeContext& context, WorkloadMessage& message);
  std::shared_ptr<CsrCollectResolving> csr_;
};

// The first value of the header (ASCII case ignored) when it is tabs and visible ASCII; a
// warning and nothing otherwise; nothing without a log line when the header is absent.
std::optional<std::string> get_header_text(const http::HeaderMap& headers, std::string_view name);

// The access key id of the SigV4 `Authorization`-style header, or else of the request's
// `X-Amz-Credential` query parameter ("%2F" read as "/"); a warning and nothing when it cannot be
// read.
std::optional<std::string> get_sigv4_access_key_id(const http::RequestHead& request,
                                                   std::string_view header_name);

}  // namespace kestro::proxy::filters
