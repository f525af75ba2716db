#include "controlplane/client/client_default.hpp"

#include <charconv>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/ascii.hpp"
#include "base/debug_record.hpp"
#include "base/logging.hpp"
#include "base/timeout.hpp"
#include "controlplane/transport/connection_slot.hpp"
#include "controlplane/transport/connection_status.hpp"
#include "controlplane/transport/constants.hpp"
#include "controlplane/payload/payload_credentials.hpp"
#include "controlplane/tokens/tenancy_resolution.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "directive/reader.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;

constexpr log::Target kCommands{"kestro_controlplane::commands"};
constexpr log::Target kClient{"kestro_controlplane::control_plane_client"};

RequestOptions unary_options() {
  RequestOptions options;
  options.timeout = kUnaryCallDeadline;
  return options;
}

// Response metadata for debug lines; an `authorization` value is never shown.
struct MetadataView {
  const Metadata& metadata;
};
std::ostream& operator<<(std::ostream& os, MetadataView m) {
  os << '{';
  bool first = true;
  for (const auto& [name, value] : m.metadata.entries()) {
    if (!first) os << ", ";
    first = false;
    os << DebugQuoted{name} << ": ";
    if (name == "authorization") {
      os << "<redacted>";
    } else {
      os << DebugQuoted{value};
    }
  }
  return os << '}';
}

// "Response { metadata: {...}, message: PolicyResponse { policy: <redacted, N bytes> } }" or
// "Status { status: ..., message: ... }".
template <class Message>
std::string outcome_debug(const CallResult<Message>& outcome) {
  std::ostringstream os;
  if (outcome) {
    os << "Response { metadata: " << MetadataView{outcome->metadata}
       << ", message: " << outcome->message << " }";
  } else {
    os << "Status { " << status_display(outcome.error()) << " }";
  }
  return os.str();
}

}  // namespace

std::optional<uint32_t> ttl_from_cache_control(const Metadata& metadata) {
  auto value = metadata.find("cache-control");
  if (!value) return std::nullopt;
  if (!ascii::is_visible_or_blank(*value)) return std::nullopt;
  constexpr std::string_view kMaxAge = "max-age=";
  size_t at = value->find(kMaxAge);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value->substr(at + kMaxAge.size());
  // The piece up to the next occurrence of "max-age=", then up to its first comma.
  rest = rest.substr(0, rest.find(kMaxAge));
  rest = rest.substr(0, rest.find(','));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t secs = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return secs;
}

DefaultControlPlaneClient::DefaultControlPlaneClient(SharedConnectionHolder holder,
                                                     std::shared_ptr<const Clocks> clocks)
    : holder_(std::move(holder)), clocks_(clocks ? std::move(clocks) : system_clocks()) {}

std::shared_ptr<ControlPlaneClient> DefaultControlPlaneClient::create() {
  return std::make_shared<DefaultControlPlaneClient>();
}

asio::awaitable<std::optional<BearerTokenService>> DefaultControlPlaneClient::stored_channel()
    const {
  // A free lock is taken at once: waiting through the executor would move the call to another
  // io thread on every call.
  if (holder_) {
    if (auto guard = holder_->mutex.try_lock()) co_return holder_->channel;
    auto guard = co_await holder_->mutex.lock();
    co_return holder_->channel;
  }
  auto& slot = control_plane_connection();
  if (auto guard = slot.mutex.try_lock()) co_return slot.value.channel;
  auto guard = co_await slot.mutex.lock();
  co_return slot.value.channel;
}

asio::awaitable<Result<std::unique_ptr<TavelCommanding>>>
DefaultControlPlaneClient::connected_client() const {
  auto channel = co_await stored_channel();
  if (!channel) co_return std::unexpected(ControlPlaneClientError::no_client());
  co_return std::make_unique<TavelCommanderClient>(std::move(*channel));
}

asio::awaitable<Result<std::unique_ptr<TavelCommanding>>> DefaultControlPlaneClient::client_for(
    std::string_view context) const {
  auto client = co_await connected_client();
  if (!client) {
    auto error = add_context(std::move(client).error(), context);
    kClient.warn("{}", error.message());
    co_return std::unexpected(std::move(error));
  }
  co_return client;
}

ChannelPublications& DefaultControlPlaneClient::publications() const {
  return holder_ ? holder_->publications : control_plane_connection().publications;
}

struct DefaultControlPlaneClient::UnaryClient {
  std::unique_ptr<TavelCommanding> client;
  RequestOptions options;          // the deadline's remainder
  std::optional<Error> not_ready;  // a status instead of a call
};

asio::awaitable<Result<DefaultControlPlaneClient::UnaryClient>>
DefaultControlPlaneClient::client_within(std::string_view context, MonotonicTime deadline) const {
  using namespace asio::experimental::awaitable_operators;
  auto connected = [&](BearerTokenService channel) {
    UnaryClient out;
    out.client = std::make_unique<TavelCommanderClient>(std::move(channel));
    const MonotonicTime now = clocks_->monotonic_now();
    out.options.timeout = now < deadline ? Duration::from_chrono(deadline - now) : Duration{};
    return out;
  };
  auto not_ready = [](StatusCode code, std::string message) {
    UnaryClient out;
    out.not_ready = grpc_status(code, std::move(message));
    return out;
  };
  for (;;) {
    // The version first: a channel stored after it has been read wakes the wait below.
    const uint64_t seen = publications().version();
    auto channel = co_await stored_channel();
    if (!channel) {
      auto error = ControlPlaneClientError::no_client(std::string(context));
      kClient.warn("{}", error.message());
      co_return std::unexpected(std::move(error));
    }
    if (channel->channel().alive()) co_return connected(std::move(*channel));
    if (clocks_->monotonic_now() >= deadline) {
      co_return not_ready(StatusCode::DeadlineExceeded, "Deadline Exceeded");
    }
    // The channel's one reconnection attempt, a new channel stored in place of this one, or the
    // end of the call's deadline, whichever comes first.
    auto woke = co_await (channel->ready() || publications().changed_since(seen) ||
                          clocks_->sleep_until(deadline));
    if (woke.index() == 1) continue;
    if (woke.index() == 2) co_return not_ready(StatusCode::DeadlineExceeded, "Deadline Exceeded");
    Status& ready = std::get<0>(woke);
    if (!ready) {
      co_return not_ready(StatusCode::Unknown,
                          "Service was not ready: " + format_error_chain(ready.error()));
    }
    co_return connected(std::move(*channel));
  }
}

asio::awaitable<Result<DirectiveAnswer>> DefaultControlPlaneClient::get_directive(
    std::string client_request, std::string workload_assessment, std::string agent_assessment) {
  const MonotonicTime deadline = add_clamped(clocks_->monotonic_now(), kUnaryCallDeadline);
  auto client = co_await client_within("Unable to get directive.", deadline);
  if (!client) co_return pass_error(client);
  kCommands.debug("GetPolicy start");
  PolicyRequest request{std::move(client_request), std::move(agent_assessment),
                        std::move(workload_assessment)};
  CallResult<PolicyResponse> outcome = std::unexpected(Error(""));
  if (client->not_ready) {
    outcome = std::unexpected(std::move(*client->not_ready));
  } else {
    outcome = co_await client->client->get_policy(std::move(request), std::move(client->options));
  }
  if (log::enabled(log::Level::Debug)) {
    kCommands.debug("GetPolicy response ={}", outcome_debug(outcome));
  }
  if (!outcome) {
    kCommands.error("{}", status_display(outcome.error()));
    co_return std::unexpected(ControlPlaneClientError::grpc_status(outcome.error()));
  }
  Metadata metadata = std::move(outcome->metadata);
  auto directive = directive::parse_directive_json(outcome->message.policy);
  if (!directive) {
    co_return std::unexpected(ControlPlaneClientError::payload_parse_failure(directive.error()));
  }
  co_return DirectiveAnswer{std::move(*directive), ttl_from_cache_control(metadata)};
}

asio::awaitable<Result<std::string>> DefaultControlPlaneClient::get_certificate(
    std::string client_request, std::string workload_assessment, std::string agent_assessment,
    std::string csr) {
  const MonotonicTime deadline = add_clamped(clocks_->monotonic_now(), kUnaryCallDeadline);
  auto client = co_await client_within("Unable to get certificate.", deadline);
  if (!client) co_return pass_error(client);
  kCommands.debug("GetCertificate start");
  CertificateRequest request{std::move(client_request), std::move(agent_assessment),
                             std::move(workload_assessment), std::move(csr)};
  CallResult<CertificateResponse> outcome = std::unexpected(Error(""));
  if (client->not_ready) {
    outcome = std::unexpected(std::move(*client->not_ready));
  } else {
    outcome =
        co_await client->client->get_certificate(std::move(request), std::move(client->options));
  }
  kCommands.debug("GetCertificate end");
  if (!outcome) {
    kCommands.error("Unable to get the certificate chain: {}", status_display(outcome.error()));
    co_return std::unexpected(ControlPlaneClientError::grpc_status(outcome.error()));
  }
  co_return std::move(outcome->message.certificate_chain);
}

asio::awaitable<Result<void>> DefaultControlPlaneClient::report_events(std::string events) {
  const MonotonicTime deadline = add_clamped(clocks_->monotonic_now(), kUnaryCallDeadline);
  auto client = co_await client_within("Unable to report events.", deadline);
  if (!client) co_return pass_error(client);
  kCommands.debug("Preparing events to send...");
  EventRequests request{std::move(events)};
  CallResult<EventResponse> outcome = std::unexpected(Error(""));
  if (client->not_ready) {
    outcome = std::unexpected(std::move(*client->not_ready));
  } else {
    outcome =
        co_await client->client->report_events(std::move(request), std::move(client->options));
  }
  if (!outcome) {
    kCommands.warn("Failed to report events: {}", status_display(outcome.error()));
    co_return std::unexpected(ControlPlaneClientError::grpc_status(outcome.error()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<AssignedServerWorkloadsAnswer>>
DefaultControlPlaneClient::get_assigned_server_workloads(
    std::string workload_assessment, std::string agent_assessment,
    std::optional<std::string> application_protocol) {
  const MonotonicTime deadline = add_clamped(clocks_->monotonic_now(), kUnaryCallDeadline);
  auto client = co_await client_within("Unable to get assigned server workloads.", deadline);
  if (!client) co_return pass_error(client);
  kCommands.debug("Getting assigned server workloads...");
  AssignedServerWorkloadsRequest request;
  request.agent_assessment = std::move(agent_assessment);
  request.workload_assessment = std::move(workload_assessment);
  if (application_protocol) {
    request.filter = AssignedServerWorkloadsRequestFilter{std::move(application_protocol)};
  }
  CallResult<AssignedServerWorkloadsResponse> outcome = std::unexpected(Error(""));
  if (client->not_ready) {
    outcome = std::unexpected(std::move(*client->not_ready));
  } else {
    outcome = co_await client->client->get_assigned_server_workloads(std::move(request),
                                                                     std::move(client->options));
  }
  if (!outcome) {
    kCommands.error("Unable to get assigned server workloads: {}", status_display(outcome.error()));
    co_return std::unexpected(ControlPlaneClientError::grpc_status(outcome.error()));
  }
  Duration ttl = kDefaultAssignedWorkloadsTtl;
  if (auto secs = ttl_from_cache_control(outcome->metadata)) {
    ttl = Duration::from_secs(*secs);
  } else {
    kCommands.warn(
        "TTL missing from gRPC header of assigned server workloads response. Using default TTL "
        "of {}s.",
        kDefaultAssignedWorkloadsTtl.secs());
  }
  co_return AssignedServerWorkloadsAnswer{std::move(outcome->message.workloads), ttl};
}

asio::awaitable<Result<CredentialsAnswer>> DefaultControlPlaneClient::get_credentials(
    std::string client_request, std::string workload_assessment, std::string agent_assessment,
    std::string_view directive_id, std::vector<std::string> names,
    std::span<const directive::CollectResponse> collected) {
  const MonotonicTime deadline = add_clamped(clocks_->monotonic_now(), kUnaryCallDeadline);
  auto client = co_await client_within("Unable to get credentials.", deadline);
  if (!client) co_return pass_error(client);
  kCommands.debug("GetCredentials start");
  if (names.empty()) co_return std::unexpected(ControlPlaneClientError::empty_credentials_list());
  const size_t requested = names.size();
  CredentialsRequest request{std::move(client_request), std::move(agent_assessment),
                             std::move(workload_assessment),
                             build_credentials_request(directive_id, std::move(names), collected)};
  CallResult<CredentialsResponse> outcome = std::unexpected(Error(""));
  if (client->not_ready) {
    outcome = std::unexpected(std::move(*client->not_ready));
  } else {
    outcome =
        co_await client->client->get_credentials(std::move(request), std::move(client->options));
  }
  kCommands.debug("GetCredentials end");
  if (!outcome) {
    kCommands.error("Unable to get the server workload credential: {}",
                    status_display(outcome.error()));
    co_return std::unexpected(ControlPlaneClientError::grpc_status(outcome.error()));
  }
  Metadata metadata = std::move(outcome->metadata);
  auto decoded = CredentialsResponseJson::deserialize(outcome->message.credentials);
  if (!decoded) {
    co_return std::unexpected(ControlPlaneClientError::payload_parse_failure(decoded.error()));
  }
  if (decoded->credentials.size() != requested) {
    co_return std::unexpected(ControlPlaneClientError::unexpected_number_of_credentials(
        requested, decoded->credentials.size()));
  }
  auto ttl = ttl_from_cache_control(metadata);
  if (!ttl) co_return std::unexpected(ControlPlaneClientError::ttl_header_missing());
  kCommands.info("Received credentials for access policy. Context ID: {}.", directive_id);
  CredentialsAnswer answer;
  answer.credentials.reserve(decoded->credentials.size());
  for (auto& c : decoded->credentials) {
    answer.credentials.push_back(ReceivedCredential{std::move(c.name), std::move(c.value), 0});
  }
  answer.authorization_chain = std::move(decoded->authorization_chain);
  answer.ttl_secs = *ttl;
  co_return answer;
}

asio::awaitable<Result<std::shared_ptr<const types::Tenancy>>>
DefaultControlPlaneClient::tenancy() {
  auto channel = co_await stored_channel();
  if (!channel || !channel->provider()) co_return std::shared_ptr<const types::Tenancy>();
  auto token = co_await channel->provider()->try_get_token();
  if (!token) co_return pass_error(token);
  if (!*token) co_return std::shared_ptr<const types::Tenancy>();
  auto tenancy = tenancy_from_issuer((*token)->iss());
  if (!tenancy) co_return pass_error(tenancy);
  co_return std::make_shared<const types::Tenancy>(std::move(*tenancy));
}

asio::awaitable<Result<void>> DefaultControlPlaneClient::get_commands(std::string request,
                                                                      uint64_t silence_limit_secs) {
  auto client = co_await client_for("Unable to get commands.");
  if (!client) co_return pass_error(client);
  kCommands.debug("GetCommands start");
  CommandRequest open_request{request};
  RequestOptions no_deadline;
  auto opened = co_await (*client)->get_commands(std::move(open_request), std::move(no_deadline));
  if (!opened) {
    co_return std::unexpected(ControlPlaneClientError::grpc_status(opened.error()));
  }
  std::unique_ptr<CommandStream> stream = std::move(opened->message);
  const Duration limit = Duration::from_secs(silence_limit_secs);

  auto broken = [&]() {
    connection_status::set_disconnected();
    auto error = ControlPlaneClientError::broken_channel();
    kCommands.error("{}", error.message());
    return std::unexpected(std::move(error));
  };

  for (;;) {
    const MonotonicTime pass_deadline = add_clamped(clocks_->monotonic_now(), limit);
    auto item = co_await with_timeout(*clocks_, limit, stream->next());
    if (!item) {
      // The caller dropping the operation also ends the race; that publishes nothing.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(ControlPlaneClientError::broken_channel());
      stream.reset();
      co_return broken();
    }
    auto next = std::move(*item);
    if (next && !*next) {
      // Closed with OK: silence. The pass's limit runs out, and the channel counts as broken,
      // so that a control plane closing the stream at once is not reconnected in a tight loop.
      stream.reset();
      bool slept = co_await clocks_->sleep_until(pass_deadline);
      if (!slept) co_return std::unexpected(ControlPlaneClientError::broken_channel());
      co_return broken();
    }
    kCommands.debug("GetCommands response received");
    if (!next) {
      co_return std::unexpected(ControlPlaneClientError::grpc_status(next.error()));
    }
    const CommandResponse& command = **next;
    if (command.command == CommandType::GetConfiguration) {
      kCommands.debug("GetConfiguration start");
      ConfigurationRequest configuration_request{request};
      RequestOptions options = unary_options();
      auto configuration = co_await (*client)->get_configuration(std::move(configuration_request),
                                                                 std::move(options));
      if (configuration) {
        kCommands.info("Successfully retrieved configuration.");
      } else {
        kCommands.error("Unable to get configuration: {}", status_display(configuration.error()));
      }
      continue;
    }
    kCommands.info("Unknown command={}", fmt::streamed(command));
  }
}

}  // namespace kestro::controlplane
