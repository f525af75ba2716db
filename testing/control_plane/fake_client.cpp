#include "control_plane/fake_client.hpp"

#include <utility>

namespace kestro::testing {

namespace asio = boost::asio;
using controlplane::ControlPlaneClientError;

namespace {
size_t index(FakeControlPlaneClient::Op op) { return static_cast<size_t>(op); }
}  // namespace

FakeControlPlaneClient::FakeControlPlaneClient()
    : assigned_{{}, Duration::from_secs(60)},
      commands_result_{},
      tenancy_(types::Tenancy{"acme", "kestro.test"}) {}

void FakeControlPlaneClient::set_directive(controlplane::DirectiveAnswer answer) {
  std::lock_guard lock(mutex_);
  directive_ = std::move(answer);
}
void FakeControlPlaneClient::set_directive_handler(DirectiveHandler handler) {
  std::lock_guard lock(mutex_);
  directive_handler_ = std::move(handler);
}
void FakeControlPlaneClient::set_credential(std::string name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  credentials_[std::move(name)] = std::move(value);
}
void FakeControlPlaneClient::clear_credentials() {
  std::lock_guard lock(mutex_);
  credentials_.clear();
}
void FakeControlPlaneClient::set_credentials_ttl(uint32_t ttl_secs) {
  std::lock_guard lock(mutex_);
  credentials_ttl_ = ttl_secs;
}
void FakeControlPlaneClient::set_authorization_chain(
    std::optional<std::vector<types::Uuid>> chain) {
  std::lock_guard lock(mutex_);
  authorization_chain_ = std::move(chain);
}
void FakeControlPlaneClient::set_credentials_handler(CredentialsHandler handler) {
  std::lock_guard lock(mutex_);
  credentials_handler_ = std::move(handler);
}
void FakeControlPlaneClient::set_certificate_handler(CertificateHandler handler) {
  std::lock_guard lock(mutex_);
  certificate_handler_ = std::move(handler);
}
void FakeControlPlaneClient::set_assigned_server_workloads(
    controlplane::AssignedServerWorkloadsAnswer answer) {
  std::lock_guard lock(mutex_);
  assigned_ = std::move(answer);
}
void FakeControlPlaneClient::set_assigned_server_workloads_handler(
    AssignedServerWorkloadsHandler handler) {
  std::lock_guard lock(mutex_);
  assigned_handler_ = std::move(handler);
}
void FakeControlPlaneClient::set_commands_result(Result<void> result) {
  std::lock_guard lock(mutex_);
  commands_result_ = std::move(result);
}
void FakeControlPlaneClient::set_tenancy(std::optional<types::Tenancy> tenancy) {
  std::lock_guard lock(mutex_);
  tenancy_ = std::move(tenancy);
  tenancy_error_.reset();
}
void FakeControlPlaneClient::set_tenancy_error(Error error) {
  std::lock_guard lock(mutex_);
  tenancy_error_ = std::move(error);
}
void FakeControlPlaneClient::fail_next(Op op, Error error, size_t times) {
  std::lock_guard lock(mutex_);
  if (times > 0) fail_next_[index(op)].emplace_back(std::move(error), times);
}
void FakeControlPlaneClient::fail_always(Op op, std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  fail_always_[index(op)] = std::move(error);
}
void FakeControlPlaneClient::set_before_answer(BeforeAnswer hook) {
  std::lock_guard lock(mutex_);
  before_answer_ = std::move(hook);
}

size_t FakeControlPlaneClient::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[index(op)];
}
void FakeControlPlaneClient::reset_counts() {
  std::lock_guard lock(mutex_);
  calls_.fill(0);
}
std::vector<FakeControlPlaneClient::CredentialsCall> FakeControlPlaneClient::credentials_calls()
    const {
  std::lock_guard lock(mutex_);
  return credentials_calls_;
}
std::vector<FakeControlPlaneClient::CertificateCall> FakeControlPlaneClient::certificate_calls()
    const {
  std::lock_guard lock(mutex_);
  return certificate_calls_;
}
std::vector<FakeControlPlaneClient::DirectiveCall> FakeControlPlaneClient::directive_calls() const {
  std::lock_guard lock(mutex_);
  return directive_calls_;
}
std::vector<FakeControlPlaneClient::AssignedServerWorkloadsCall>
FakeControlPlaneClient::assigned_server_workloads_calls() const {
  std::lock_guard lock(mutex_);
  return assigned_calls_;
}
std::vector<FakeControlPlaneClient::CommandsCall> FakeControlPlaneClient::commands_calls() const {
  std::lock_guard lock(mutex_);
  return commands_calls_;
}
std::vector<std::string> FakeControlPlaneClient::reported_events() const {
  std::lock_guard lock(mutex_);
  return reported_events_;
}

std::optional<Error> FakeControlPlaneClient::enter(Op op) {
  // Called with the mutex held.
  ++calls_[index(op)];
  auto& queue = fail_next_[index(op)];
  if (!queue.empty()) {
    Error error = queue.front().first;
    if (--queue.front().second == 0) queue.erase(queue.begin());
    return error;
  }
  return fail_always_[index(op)];
}

asio::awaitable<void> FakeControlPlaneClient::before(Op op) {
  BeforeAnswer hook;
  {
    std::lock_guard lock(mutex_);
    hook = before_answer_;
  }
  if (hook) co_await hook(op);
}

asio::awaitable<FakeControlPlaneClient::Result<void>> FakeControlPlaneClient::get_commands(
    std::string request, uint64_t silence_limit_secs) {
  std::optional<Error> failure;
  Result<void> answer;
  {
    std::lock_guard lock(mutex_);
    commands_calls_.push_back({std::move(request), silence_limit_secs});
    failure = enter(Op::GetCommands);
    answer = commands_result_;
  }
  co_await before(Op::GetCommands);
  if (failure) co_return std::unexpected(*failure);
  co_return answer;
}

asio::awaitable<FakeControlPlaneClient::Result<controlplane::CredentialsAnswer>>
FakeControlPlaneClient::get_credentials(std::string client_request, std::string workload_assessment,
                                        std::string agent_assessment, std::string_view directive_id,
                                        std::vector<std::string> names,
                                        std::span<const directive::CollectResponse> collected) {
  std::optional<Error> failure;
  Result<controlplane::CredentialsAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    CredentialsCall call{
        std::move(client_request),
        std::move(workload_assessment),
        std::move(agent_assessment),
        std::string(directive_id),
        std::move(names),
        std::vector<directive::CollectResponse>(collected.begin(), collected.end())};
    failure = enter(Op::GetCredentials);
    if (!failure) {
      if (call.names.empty()) {
        answer = std::unexpected(ControlPlaneClientError::empty_credentials_list());
      } else if (credentials_handler_) {
        answer = credentials_handler_(call);
      } else {
        controlplane::CredentialsAnswer a;
        a.ttl_secs = credentials_ttl_;
        a.authorization_chain = authorization_chain_;
        for (const auto& name : call.names) {
          auto it = credentials_.find(name);
          a.credentials.push_back({name, it == credentials_.end() ? std::nullopt : it->second, 0});
        }
        answer = std::move(a);
      }
    }
    credentials_calls_.push_back(std::move(call));
  }
  co_await before(Op::GetCredentials);
  if (failure) co_return std::unexpected(*failure);
  co_return answer;
}

asio::awaitable<FakeControlPlaneClient::Result<std::string>>
FakeControlPlaneClient::get_certificate(std::string client_request, std::string workload_assessment,
                                        std::string agent_assessment, std::string csr) {
  std::optional<Error> failure;
  Result<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    CertificateCall call{std::move(client_request), std::move(workload_assessment),
                         std::move(agent_assessment), std::move(csr)};
    failure = enter(Op::GetCertificate);
    if (!failure) {
      answer = certificate_handler_
                   ? certificate_handler_(call)
                   : Result<std::string>(std::unexpected(ControlPlaneClientError::grpc_status(
                         "fake control plane: no certificate handler")));
    }
    certificate_calls_.push_back(std::move(call));
  }
  co_await before(Op::GetCertificate);
  if (failure) co_return std::unexpected(*failure);
  co_return answer;
}

asio::awaitable<FakeControlPlaneClient::Result<controlplane::DirectiveAnswer>>
FakeControlPlaneClient::get_directive(std::string client_request, std::string workload_assessment,
                                      std::string agent_assessment) {
  std::optional<Error> failure;
  std::optional<Result<controlplane::DirectiveAnswer>> answer;
  {
    std::lock_guard lock(mutex_);
    DirectiveCall call{std::move(client_request), std::move(workload_assessment),
                       std::move(agent_assessment)};
    failure = enter(Op::GetDirective);
    if (!failure) {
      if (directive_handler_) {
        answer.emplace(directive_handler_(call));
      } else if (directive_) {
        answer.emplace(*directive_);
      } else {
        answer.emplace(std::unexpected(
            ControlPlaneClientError::grpc_status("fake control plane: no directive")));
      }
    }
    directive_calls_.push_back(std::move(call));
  }
  co_await before(Op::GetDirective);
  if (failure) co_return std::unexpected(*failure);
  co_return std::move(*answer);
}

asio::awaitable<FakeControlPlaneClient::Result<void>> FakeControlPlaneClient::report_events(
    std::string events) {
  std::optional<Error> failure;
  {
    std::lock_guard lock(mutex_);
    reported_events_.push_back(std::move(events));
    failure = enter(Op::ReportEvents);
  }
  co_await before(Op::ReportEvents);
  if (failure) co_return std::unexpected(*failure);
  co_return Result<void>{};
}

asio::awaitable<FakeControlPlaneClient::Result<controlplane::AssignedServerWorkloadsAnswer>>
FakeControlPlaneClient::get_assigned_server_workloads(
    std::string workload_assessment, std::string agent_assessment,
    std::optional<std::string> application_protocol) {
  std::optional<Error> failure;
  std::optional<Result<controlplane::AssignedServerWorkloadsAnswer>> answer;
  {
    std::lock_guard lock(mutex_);
    AssignedServerWorkloadsCall call{std::move(workload_assessment), std::move(agent_assessment),
                                     std::move(application_protocol)};
    failure = enter(Op::GetAssignedServerWorkloads);
    if (!failure) answer.emplace(assigned_handler_ ? assigned_handler_(call) : assigned_);
    assigned_calls_.push_back(std::move(call));
  }
  co_await before(Op::GetAssignedServerWorkloads);
  if (failure) co_return std::unexpected(*failure);
  co_return std::move(*answer);
}

asio::awaitable<kestro::Result<std::shared_ptr<const types::Tenancy>>>
FakeControlPlaneClient::tenancy() {
  std::optional<Error> failure;
  std::optional<Error> error;
  std::shared_ptr<const types::Tenancy> tenancy;
  {
    std::lock_guard lock(mutex_);
    failure = enter(Op::Tenancy);
    error = tenancy_error_;
    if (tenancy_) tenancy = std::make_shared<const types::Tenancy>(*tenancy_);
  }
  co_await before(Op::Tenancy);
  if (failure) co_return std::unexpected(*failure);
  if (error) co_return std::unexpected(*error);
  co_return tenancy;
}

}  // namespace kestro::testing
