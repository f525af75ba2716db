#pragma once
// Requests to the cloud metadata services: one client for all of them, which follows no
// redirect, uses no proxy and gives each request its own total deadline, and the two requests of
// the EC2 instance metadata service's session protocol (a token, then a path read with it).
// Nothing here logs; callers decide what a failure means. A time-out is an error of kind
// `http::ClientError::Timeout`, told apart from every other failure.
//
// The metadata hosts are constructor values (`MetadataEndpoints`): the link-local address in
// production, a loopback stub in tests. No setting redirects them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "http/client.hpp"

namespace kestro::assessment {

struct MetadataEndpoints {
  std::string aws_host = "169.254.169.254";
  std::string azure_host = "169.254.169.254";
};

// The metadata hosts of this process: the link-local address above, whatever the build. Tests of
// the daemons run in a network namespace where that address is one of the loopback interface.
MetadataEndpoints process_metadata_endpoints();

enum class MetadataError { Status = 1, InvalidHeader = 2, TooLarge = 3 };
constexpr std::string_view error_domain(MetadataError) { return "assessment.metadata"; }

// Time-outs of the requests.
inline constexpr uint64_t kAwsMetadataTimeoutMs = 200;
inline constexpr uint64_t kAzureMetadataTimeoutMs = 50;

// The largest reply body of each metadata request, in bytes; a longer one fails with "the
// metadata reply is larger than <n> bytes: <url>" (kind `MetadataError::TooLarge`) and is not
// kept. Each is well above what the services send (an IMDSv2 token is 56 characters, a region
// or a role name a few dozen, an identity document or a role's credentials 0.5 to 2 KiB, an
// Azure attested document 2 to 4 KiB; ECS metadata grows with the task's containers).
inline constexpr uint64_t kImdsTokenMaxBytes = 1024;
inline constexpr uint64_t kImdsTextMaxBytes = 4096;       // region, role name, signature
inline constexpr uint64_t kImdsDocumentMaxBytes = 16384;  // identity document, role credentials
inline constexpr uint64_t kEcsContainerMetadataMaxBytes = 65536;  // one container, or credentials
inline constexpr uint64_t kEcsTaskMetadataMaxBytes = 262144;      // every container of the task
inline constexpr uint64_t kAzureMetadataMaxBytes = 65536;

class MetadataClient {
 public:
  // The process's one metadata client, built on first use.
  static std::shared_ptr<MetadataClient> process_wide();
  // A client of its own on `clocks` (tests).
  static std::shared_ptr<MetadataClient> create(std::shared_ptr<const Clocks> clocks);

  // Sends the request with a total deadline of `timeout_ms` (connecting, sending, the head and
  // the whole body) and gives the body as text, decoded by its Content-Type's charset or its
  // byte order mark. A status outside 200-299, redirects included, fails with "Non-success
  // status code (<n>) while accessing metadata URL: <url>"; a body over `max_bytes` with the
  // size error above, read no further than the bound.
  boost::asio::awaitable<Result<std::string>> send_and_read_text(http::ClientRequest request,
                                                                 uint64_t timeout_ms,
                                                                 uint64_t max_bytes) const;

  // PUT http://<host>/latest/api/token with a 120-second TTL header, 200 ms, at most
  // `kImdsTokenMaxBytes`.
  boost::asio::awaitable<Result<std::string>> fetch_imds_token(std::string_view host) const;
  // GET http://<host><path> with the token header, 200 ms, at most `max_bytes`. A token that
  // cannot be a header value fails with "failed to parse header value" before anything is sent.
  boost::asio::awaitable<Result<std::string>> fetch_imds_path(std::string_view host,
                                                              std::string_view path,
                                                              std::string_view token,
                                                              uint64_t max_bytes) const;

  const std::shared_ptr<const Clocks>& clocks() const noexcept { return clocks_; }
  // The underlying client, for exchanges that need the response's status and headers.
  const std::shared_ptr<http::Client>& http_client() const noexcept { return client_; }

  MetadataClient(std::shared_ptr<http::Client> client, std::shared_ptr<const Clocks> clocks)
      : client_(std::move(client)), clocks_(std::move(clocks)) {}

 private:
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<const Clocks> clocks_;
};

// The total deadline of a request given in milliseconds.
constexpr Duration metadata_timeout(uint64_t timeout_ms) {
  return Duration::from_millis(timeout_ms);
}

}  // namespace kestro::assessment
