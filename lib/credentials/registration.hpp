#pragma once
// Registration of the agent with its tenant: one authenticated POST to
// "https://{tenant}.api.{stack domain}/api/agents", repeated until it succeeds.
// Log target "kestro_cloud_registration::registration".
//
// - `CloudRegistrant::register_agent`: one attempt (a new HTTP client each time, 5 s in
//   `run_registration`), body `{"assessment":{"gitSha":"<build revision>","version":"1.35.6259"},"id":0}`.
// - `run_registration`: waits for a token (every 2 s while there is none), registers, and while
//   registering fails retries every 2 s with the token fetched again before each attempt; backs
//   off 1, 2, 4, 4... s when the token provider fails. Returns once registered (and sets the process-wide flag), or when
//   cancelled.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "controlplane/tokens/cloud_access_token.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "types/tenancy.hpp"

namespace kestro::credentials {

constexpr Duration kRegistrationTimeout = Duration::from_secs(5);
constexpr Duration kRegistrationRetryDelay = Duration::from_secs(2);
constexpr Duration kTokenWaitDelay = Duration::from_secs(2);

// The revision the program was built from (40 lower-case hexadecimal digits).
std::string_view build_git_sha() noexcept;

// `{"assessment":{"gitSha":"...","version":"1.35.6259"},"id":0}`
std::string registration_body();

// "{api url}/api/agents"
std::string registration_url(const types::Tenancy& tenancy);

// One registration attempt. (`register` is a reserved word here, hence the name.)
class Registrant {
 public:
  virtual ~Registrant() = default;
  virtual boost::asio::awaitable<Status> register_agent(std::string url,
                                                        const controlplane::CloudAccessToken& token,
                                                        Duration timeout) = 0;
};

class CloudRegistrant final : public Registrant {
 public:
  // `certificate_path`: a PEM certificate trusted in addition to the platform roots.
  explicit CloudRegistrant(std::optional<std::string> certificate_path = std::nullopt,
                           std::shared_ptr<const Clocks> clocks = system_clocks())
      : certificate_path_(std::move(certificate_path)), clocks_(std::move(clocks)) {}

  boost::asio::awaitable<Status> register_agent(std::string url,
                                                const controlplane::CloudAccessToken& token,
                                                Duration timeout) override;

 private:
  std::optional<std::string> certificate_path_;
  std::shared_ptr<const Clocks> clocks_;
};

struct RegistrationSettings {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  // Where the request goes; the tenant's API host unless a test points it at a stub.
  std::function<std::string(const types::Tenancy&)> url = registration_url;
};

// Called once after success; false when nobody received the message.
using RegistrationNotifier = std::function<bool()>;

boost::asio::awaitable<void> run_registration(std::shared_ptr<controlplane::TokenProviding> tokens,
                                              RegistrationNotifier notifier,
                                              std::shared_ptr<const types::Tenancy> tenancy,
                                              Registrant& registrant,
                                              RegistrationSettings settings = {});

bool is_agent_registered() noexcept;

}  // namespace kestro::credentials
