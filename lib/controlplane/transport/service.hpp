#pragma once
// The seven calls of `kestro.TavelCommander` (`TavelCommanding`) and their client
// (`TavelCommanderClient`), over the bearer-token step and the control-plane channel.
//
// Each call is made exactly once; its outcome goes back unchanged. A readiness failure of the
// channel gives UNKNOWN "Service was not ready: {}" and nothing is sent. A unary call gives its
// response with the headers and, after them, the trailers as metadata; OK without a message
// gives INTERNAL "Missing response message."; a message above 4194304 bytes OUT_OF_RANGE; one
// that does not decode INTERNAL with the codec's text. `get_commands` returns once the response
// head has arrived; the stream is then pulled one message at a time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/duration.hpp"
#include "controlplane/transport/bearer_token.hpp"
#include "controlplane/transport/grpc_status.hpp"
#include "controlplane/transport/wire_messages.hpp"

namespace kestro::controlplane {

// What the caller sets on a request: headers (an `authorization` among them is replaced by the
// bearer value) and the deadline, none for no deadline.
struct RequestOptions {
  Metadata metadata;
  std::optional<Duration> timeout;
};

inline constexpr std::string_view kServiceName = "kestro.TavelCommander";

namespace method_path {
inline constexpr const char* kGetCommands = "/kestro.TavelCommander/GetCommands";
inline constexpr const char* kGetConfiguration = "/kestro.TavelCommander/GetConfiguration";
inline constexpr const char* kGetPolicy = "/kestro.TavelCommander/GetPolicy";
inline constexpr const char* kGetCredentials = "/kestro.TavelCommander/GetCredentials";
inline constexpr const char* kGetCertificate = "/kestro.TavelCommander/GetCertificate";
inline constexpr const char* kReportEvents = "/kestro.TavelCommander/ReportEvents";
inline constexpr const char* kGetAssignedServerWorkloads =
    "/kestro.TavelCommander/GetAssignedServerWorkloads";
}  // namespace method_path

// An open GetCommands stream. Destroying it cancels the call.
class CommandStream {
 public:
  struct State;
  explicit CommandStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;
  ~CommandStream();

  // The next command; none once the control plane has closed the stream with OK; a status error
  // for a transport or decoding failure or a closing status other than OK.
  boost::asio::awaitable<Result<std::optional<CommandResponse>>> next();

 private:
  std::shared_ptr<State> state_;
};

class TavelCommanding {
 public:
  virtual ~TavelCommanding() = default;
  virtual boost::asio::awaitable<CallResult<std::unique_ptr<CommandStream>>> get_commands(
      CommandRequest request, RequestOptions options) = 0;
  virtual boost::asio::awaitable<CallResult<ConfigurationResponse>> get_configuration(
      ConfigurationRequest request, RequestOptions options) = 0;
  virtual boost::asio::awaitable<CallResult<PolicyResponse>> get_policy(PolicyRequest request,
                                                                        RequestOptions options) = 0;
  virtual boost::asio::awaitable<CallResult<CredentialsResponse>> get_credentials(
      CredentialsRequest request, RequestOptions options) = 0;
  virtual boost::asio::awaitable<CallResult<CertificateResponse>> get_certificate(
      CertificateRequest request, RequestOptions options) = 0;
  virtual boost::asio::awaitable<CallResult<EventResponse>> report_events(
      EventRequests request, RequestOptions options) = 0;
  virtual boost::asio::awaitable<CallResult<AssignedServerWorkloadsResponse>>
  get_assigned_server_workloads(AssignedServerWorkloadsRequest request, RequestOptions options) = 0;
};

class TavelCommanderClient final : public TavelCommanding {
 public:
  explicit TavelCommanderClient(BearerTokenService service) : service_(std::move(service)) {}

  boost::asio::awaitable<CallResult<std::unique_ptr<CommandStream>>> get_commands(
      CommandRequest request, RequestOptions options) override;
  boost::asio::awaitable<CallResult<ConfigurationResponse>> get_configuration(
      ConfigurationRequest request, RequestOptions options) override;
  boost::asio::awaitable<CallResult<PolicyResponse>> get_policy(PolicyRequest request,
                                                                RequestOptions options) override;
  boost::asio::awaitable<CallResult<CredentialsResponse>> get_credentials(
      CredentialsRequest request, RequestOptions options) override;
  boost::asio::awaitable<CallResult<CertificateResponse>> get_certificate(
      CertificateRequest request, RequestOptions options) override;
  boost::asio::awaitable<CallResult<EventResponse>> report_events(EventRequests request,
                                                                  RequestOptions options) override;
  boost::asio::awaitable<CallResult<AssignedServerWorkloadsResponse>> get_assigned_server_workloads(
      AssignedServerWorkloadsRequest request, RequestOptions options) override;

 private:
  BearerTokenService service_;
};

}  // namespace kestro::controlplane
