#include "credentials/registration.hpp"

#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "controlplane/tokens/trusted_domains.hpp"
#include "credentials/resolvable.hpp"
#include "http/client.hpp"
#include "json/writer.hpp"
#include "types/user_agent.hpp"

#ifndef KESTRO_GIT_SHA
#define KESTRO_GIT_SHA "0000000000000000000000000000000000000000"
#endif

namespace kestro::credentials {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"kestro_cloud_registration::registration"};

std::atomic<bool> g_registered{false};

std::unexpected<Error> registration_error(std::string text) {
  return std::unexpected(Error(CredentialsError::Registration, std::move(text)));
}

}  // namespace

std::string_view build_git_sha() noexcept { return KESTRO_GIT_SHA; }

std::string registration_body() {
  std::string out;
  json::JsonWriter w(out, json::NumberForm::standard);
  w.begin_object().key("assessment").begin_object();
  w.key("gitSha").string(build_git_sha());
  w.key("version").string(types::kProgramVersion);
  w.end_object();
  w.key("id").number(uint64_t{0});
  w.end_object();
  return out;
}

std::string registration_url(const types::Tenancy& tenancy) {
  return tenancy.api_url() + "/api/agents";
}

bool is_agent_registered() noexcept { return g_registered.load(); }

asio::awaitable<Status> CloudRegistrant::register_agent(std::string url,
                                                        const controlplane::CloudAccessToken& token,
                                                        Duration timeout) {
  kLog.info("Attempting to register the Tavel component");
  http::ClientSettings settings;
  settings.clocks = clocks_;
  settings.user_agent = (co_await types::get_user_agent()).value;
  settings.total_timeout = timeout;
  if (certificate_path_) {
    auto pem = controlplane::load_pem_certificate(*certificate_path_);
    if (!pem) {
      co_return registration_error("Failed to load certificate for registration: " +
                                   pem.error().message());
    }
    settings.extra_root_pems.push_back(std::move(pem->pem));
  }
  auto client = http::Client::create(std::move(settings));
  if (!client) co_return pass_error(client);

  auto failed_to_send = [](const Error& e) {
    return registration_error("Error when attempting to register the Tavel component: " +
                              format_error_chain(e));
  };
  auto parsed = url::Url::parse(url);
  if (!parsed) co_return failed_to_send(parsed.error());
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(*parsed);
  if (auto ok = request.headers.append("content-type", "application/json"); !ok)
    co_return failed_to_send(ok.error());
  if (auto ok = request.headers.append("authorization", "Bearer " + token.access_token(), true);
      !ok) {
    co_return failed_to_send(ok.error());
  }
  request.body = registration_body();

  auto response = co_await (*client)->send(std::move(request));
  if (!response) co_return failed_to_send(response.error());
  uint16_t status = response->head.status;
  if (status >= 200 && status <= 299) co_return Status{};
  if (log::enabled(log::Level::Warn)) {
    auto text = co_await http::read_text(*response);
    if (!text) co_return pass_error(text);
    kLog.warn("Registration unsuccessful: {} {}", status, *text);
  }
  co_return registration_error("non-success status code from Kestro Cloud");
}

asio::awaitable<void> run_registration(std::shared_ptr<controlplane::TokenProviding> tokens,
                                       RegistrationNotifier notifier,
                                       std::shared_ptr<const types::Tenancy> tenancy,
                                       Registrant& registrant, RegistrationSettings settings) {
  const auto& clocks = settings.clocks;
  ExponentialBackoff backoff{Duration::from_secs(1), Duration::from_secs(1), Duration::from_secs(4),
                             2};
  for (;;) {
    // One pass: wait for a token, then register with it until that succeeds.
    auto token = co_await tokens->try_get_token();
    if (!token) {
      kLog.error("Registration failed. Will attempt to register again. Error {}",
                 format_error_chain(token.error()));
      bool slept = co_await clocks->sleep_for(backoff.current);
      if (!slept) co_return;
      next_backoff(backoff);
      continue;
    }
    if (!*token) {
      kLog.debug("Waiting for token");
      bool slept = co_await clocks->sleep_for(kTokenWaitDelay);
      if (!slept) co_return;
      continue;
    }
    // Every attempt takes the provider's current token: an outage that outlasts one token is
    // recovered from with the next.
    std::string url = settings.url(*tenancy);
    auto ok = co_await registrant.register_agent(std::move(url), **token, kRegistrationTimeout);
    if (!ok) {
      kLog.warn("Failed to register the Tavel component: {}", format_error_chain(ok.error()));
      bool slept = co_await clocks->sleep_for(kRegistrationRetryDelay);
      if (!slept) co_return;
      kLog.info("Retrying Tavel component registration");
      continue;
    }
    kLog.info("Agent registered with tenant {} and stack {}", tenancy->tenant,
              tenancy->stack_domain);
    g_registered.store(true);
    if (notifier && !notifier())
      kLog.warn("Failed to send registration success: no active receivers");
    co_return;
  }
}

}  // namespace kestro::credentials
