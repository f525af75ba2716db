#pragma once
// An in-process `ControlPlaneClient` for tests: every operation answers from what the test
// scripted, records the call, and counts it. No network, no gRPC.
//
//   auto cp = std::make_shared<FakeControlPlaneClient>();
//   cp->set_credential("TOKEN", "secret");
//   cp->set_credentials_ttl(60);
//   cp->fail_next(FakeControlPlaneClient::Op::GetCredentials,
//                 ControlPlaneClientError::broken_channel());
//   ... code under test calls cp->get_credentials(...) ...
//   EXPECT_EQ(cp->calls(FakeControlPlaneClient::Op::GetCredentials), 2u);
//
// Every operation may run concurrently with any other: the state sits behind one mutex, never
// held while an operation awaits (the optional `before_answer` hook may suspend, for instance
// on a fake clock, to make an operation slow).

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "controlplane/client/client.hpp"

namespace kestro::testing {

class FakeControlPlaneClient final : public controlplane::ControlPlaneClient {
 public:
  enum class Op : uint8_t {
    GetCommands,
    GetCredentials,
    GetCertificate,
    GetDirective,
    ReportEvents,
    GetAssignedServerWorkloads,
    Tenancy,
  };
  static constexpr size_t kOpCount = 7;

  struct CredentialsCall {
    std::string client_request;
    std::string workload_assessment;
    std::string agent_assessment;
    std::string directive_id;
    std::vector<std::string> names;
    std::vector<directive::CollectResponse> collected;
  };
  struct CertificateCall {
    std::string client_request;
    std::string workload_assessment;
    std::string agent_assessment;
    std::string csr;  // PEM text
  };
  struct DirectiveCall {
    std::string client_request;
    std::string workload_assessment;
    std::string agent_assessment;
  };
  struct AssignedServerWorkloadsCall {
    std::string workload_assessment;
    std::string agent_assessment;
    std::optional<std::string> application_protocol;
  };
  struct CommandsCall {
    std::string request;
    uint64_t silence_limit_secs = 0;
  };

  template <class T>
  using Result = kestro::Result<T>;
  using CredentialsHandler =
      std::function<Result<controlplane::CredentialsAnswer>(const CredentialsCall&)>;
  using CertificateHandler = std::function<Result<std::string>(const CertificateCall&)>;
  using DirectiveHandler =
      std::function<Result<controlplane::DirectiveAnswer>(const DirectiveCall&)>;
  using AssignedServerWorkloadsHandler =
      std::function<Result<controlplane::AssignedServerWorkloadsAnswer>(
          const AssignedServerWorkloadsCall&)>;
  // Runs before an operation answers (after it was counted and recorded); may suspend.
  using BeforeAnswer = std::function<boost::asio::awaitable<void>(Op)>;

  // The defaults: no directive (GetDirective fails with a gRPC status error until one is set),
  // no credentials (each requested name comes back without a value), TTL 0, no certificate
  // (GetCertificate fails), no assigned server workloads with TTL 60 s, commands end at once
  // with success, events are accepted, tenancy "acme" / "kestro.test".
  FakeControlPlaneClient();

  // --- Scripting --------------------------------------------------------------------------------
  void set_directive(controlplane::DirectiveAnswer answer);
  void set_directive_handler(DirectiveHandler handler);

  // The credential store that the default credentials answer reads: requested names found here
  // come back with their value, others without one, in the order requested.
  void set_credential(std::string name, std::optional<std::string> value);
  void clear_credentials();
  void set_credentials_ttl(uint32_t ttl_secs);
  void set_authorization_chain(std::optional<std::vector<types::Uuid>> chain);
  // Replaces the default answer altogether.
  void set_credentials_handler(CredentialsHandler handler);

  // Certificates are issued by the handler (for instance from a test CA); without one the call
  // fails.
  void set_certificate_handler(CertificateHandler handler);

  void set_assigned_server_workloads(controlplane::AssignedServerWorkloadsAnswer answer);
  void set_assigned_server_workloads_handler(AssignedServerWorkloadsHandler handler);

  void set_commands_result(Result<void> result);

  // Absent: `tenancy()` answers a null pointer (no tenancy known yet).
  void set_tenancy(std::optional<types::Tenancy> tenancy);
  void set_tenancy_error(Error error);

  // The next `times` calls of `op` fail with `error` (after being counted and recorded).
  // Tenancy calls fail with `error.to_error()`.
  void fail_next(Op op, Error error, size_t times = 1);
  // Every call of `op` fails with `error` until cleared with nullopt.
  void fail_always(Op op, std::optional<Error> error);

  void set_before_answer(BeforeAnswer hook);

  // --- Observation ------------------------------------------------------------------------------
  size_t calls(Op op) const;
  void reset_counts();
  std::vector<CredentialsCall> credentials_calls() const;
  std::vector<CertificateCall> certificate_calls() const;
  std::vector<DirectiveCall> directive_calls() const;
  std::vector<AssignedServerWorkloadsCall> assigned_server_workloads_calls() const;
  std::vector<CommandsCall> commands_calls() const;
  // The event payloads of successful and failed report_events calls alike, in call order.
  std::vector<std::string> reported_events() const;

  // --- ControlPlaneClient -----------------------------------------------------------------------
  boost::asio::awaitable<Result<void>> get_commands(std::string request,
                                                    uint64_t silence_limit_secs) override;
  boost::asio::awaitable<Result<controlplane::CredentialsAnswer>> get_credentials(
      std::string client_request, std::string workload_assessment, std::string agent_assessment,
      std::string_view directive_id, std::vector<std::string> names,
      std::span<const directive::CollectResponse> collected) override;
  boost::asio::awaitable<Result<std::string>> get_certificate(std::string client_request,
                                                              std::string workload_assessment,
                                                              std::string agent_assessment,
                                                              std::string csr) override;
  boost::asio::awaitable<Result<controlplane::DirectiveAnswer>> get_directive(
      std::string client_request, std::string workload_assessment,
      std::string agent_assessment) override;
  boost::asio::awaitable<Result<void>> report_events(std::string events) override;
  boost::asio::awaitable<Result<controlplane::AssignedServerWorkloadsAnswer>>
  get_assigned_server_workloads(std::string workload_assessment, std::string agent_assessment,
                                std::optional<std::string> application_protocol) override;
  boost::asio::awaitable<kestro::Result<std::shared_ptr<const types::Tenancy>>> tenancy() override;

 private:
  // Counts the call and takes a scripted failure, if any is due.
  std::optional<Error> enter(Op op);
  boost::asio::awaitable<void> before(Op op);

  mutable std::mutex mutex_;
  std::array<size_t, kOpCount> calls_{};
  std::array<std::vector<std::pair<Error, size_t>>, kOpCount> fail_next_;
  std::array<std::optional<Error>, kOpCount> fail_always_;
  BeforeAnswer before_answer_;

  std::optional<controlplane::DirectiveAnswer> directive_;
  DirectiveHandler directive_handler_;
  std::map<std::string, std::optional<std::string>, std::less<>> credentials_;
  uint32_t credentials_ttl_ = 0;
  std::optional<std::vector<types::Uuid>> authorization_chain_;
  CredentialsHandler credentials_handler_;
  CertificateHandler certificate_handler_;
  controlplane::AssignedServerWorkloadsAnswer assigned_;
  AssignedServerWorkloadsHandler assigned_handler_;
  Result<void> commands_result_;
  std::optional<types::Tenancy> tenancy_;
  std::optional<Error> tenancy_error_;

  std::vector<CredentialsCall> credentials_calls_;
  std::vector<CertificateCall> certificate_calls_;
  std::vector<DirectiveCall> directive_calls_;
  std::vector<AssignedServerWorkloadsCall> assigned_calls_;
  std::vector<CommandsCall> commands_calls_;
  std::vector<std::string> reported_events_;
};

}  // namespace kestro::testing
