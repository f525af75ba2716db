#include "controlplane/transport/service.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "base/ascii.hpp"
#include "controlplane/transport/grpc_bridge.hpp"
#include "controlplane/transport/wire_codec.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;

std::unexpected<Error> status(StatusCode code, std::string message) {
  return std::unexpected(grpc_status(code, std::move(message)));
}

Error from_grpc(const grpc::Status& s) {
  return grpc_status(static_cast<StatusCode>(s.error_code()), s.error_message());
}

void append_metadata(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  for (const auto& [name, value] : in) {
    out.append(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
}

// A gRPC metadata key as sent: lower-case letters, digits, "-", "_" and ".".
bool is_grpc_metadata_key(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A fresh context with the caller's headers and deadline, then the bearer value.
asio::awaitable<Result<std::shared_ptr<grpc::ClientContext>>> prepare(
    const BearerTokenService& service, const RequestOptions& options) {
  if (auto ready = co_await service.ready(); !ready) {
    co_return status(StatusCode::Unknown,
                     "Service was not ready: " + format_error_chain(ready.error()));
  }
  auto context = std::make_shared<grpc::ClientContext>();
  for (const auto& [name, value] : options.metadata.entries()) {
    if (name == "authorization") continue;
    if (!is_grpc_metadata_key(name) || !ascii::is_visible_or_space(value)) {
      co_return status(StatusCode::Internal, fmt::format("invalid request header: {}", name));
    }
    context->AddMetadata(name, value);
  }
  if (options.timeout) {
    context->set_deadline(add_clamped(std::chrono::system_clock::now(), *options.timeout));
  }
  if (auto authorized = co_await service.authorize(*context); !authorized) {
    co_return status(StatusCode::Unknown, authorized.error().message());
  }
  co_return context;
}

grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A request as gRPC's buffer: its encoding, copied into a slice.
template <class Request>
grpc::ByteBuffer request_buffer(const Request& request) {
  return to_byte_buffer(encode_to_string(request));
}

// A batch of events is its text behind a few bytes of key and length: the text becomes a slice
// of its own, handed over as it is, instead of being copied into the encoding and then again
// into a slice.
grpc::ByteBuffer request_buffer(EventRequests&& request) {
  if (request.events.empty()) return to_byte_buffer(std::string());
  const std::string head = encode_head(request);
  auto text = std::make_unique<std::string>(std::move(request.events));
  grpc::Slice slices[2] = {
      grpc::Slice(head),
      grpc::Slice(
          text->data(), text->size(), [](void* owned) { delete static_cast<std::string*>(owned); },
          text.get())};
  (void)text.release();
  return grpc::ByteBuffer(slices, 2);
}

// The bytes of a received message, copied only when gRPC holds them in several slices.
struct MessageBytes {
  std::vector<grpc::Slice> slices;
  std::string joined;
  std::string_view view;
};
void read_bytes(const grpc::ByteBuffer& buffer, MessageBytes& out) {
  (void)buffer.Dump(&out.slices);
  if (out.slices.size() == 1) {
    out.view = std::string_view(reinterpret_cast<const char*>(out.slices[0].begin()),
                                out.slices[0].size());
    return;
  }
  for (const auto& s : out.slices)
    out.joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
  out.view = out.joined;
}

// The size limit and the codec, as a status on failure.
template <class Response>
Result<Response> decode_message(const grpc::ByteBuffer& buffer) {
  size_t length = buffer.Length();
  if (length > kMaxResponseMessageBytes) {
    return status(
        StatusCode::OutOfRange,
        fmt::format(
            "Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
            length, kMaxResponseMessageBytes));
  }
  MessageBytes bytes;
  read_bytes(buffer, bytes);
  auto decoded = decode_response<Response>(bytes.view);
  if (!decoded) {
    std::string message = decoded.error().message();
    return std::unexpected(
        Error::with_context(StatusCode::Internal, std::move(message), std::move(decoded.error())));
  }
  return std::move(*decoded);
}

struct UnaryState {
  std::shared_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  std::shared_ptr<GrpcConnection> connection;
  grpc::ByteBuffer response;
  grpc::Status status;
};

// Releases a unary call's gRPC objects once its caller has gone on: their teardown (the call, its
// arena, its context) is posted to the caller's executor, so it runs after the caller's task has
// moved on to its next wait instead of between the reply and the caller. The queue's tag, the
// only other holder, lets go of them on its own thread right after it has posted the completion.
class ReleaseLater {
 public:
  ReleaseLater(asio::any_io_executor executor, std::shared_ptr<UnaryState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}
  ReleaseLater(const ReleaseLater&) = delete;
  ReleaseLater& operator=(const ReleaseLater&) = delete;
  ~ReleaseLater() {
    asio::post(executor_, [state = std::move(state_)]() mutable { state.reset(); });
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<UnaryState> state_;
};

template <class Response, class Request>
asio::awaitable<CallResult<Response>> unary_call(const BearerTokenService& service,
                                                 const char* method, Request&& request,
                                                 const RequestOptions& options) {
  auto context = co_await prepare(service, options);
  if (!context) co_return pass_error(context);
  auto state = std::make_shared<UnaryState>();
  state->context = std::move(*context);
  state->connection = service.channel().connection();
  auto executor = co_await asio::this_coro::executor;
  ReleaseLater release(std::move(executor), state);
  state->reader = state->connection->stub().PrepareUnaryCall(
      state->context.get(), method, request_buffer(std::forward<Request>(request)),
      CompletionThreads::queue());
  state->reader->StartCall();
  co_await await_queue(state->context, state, [&state](void* tag) {
    state->reader->Finish(&state->response, &state->status, tag);
    state->connection->flush();
  });

  if (!state->status.ok()) co_return std::unexpected(from_grpc(state->status));
  if (!state->response.Valid()) co_return status(StatusCode::Internal, "Missing response message.");
  auto message = decode_message<Response>(state->response);
  if (!message) co_return pass_error(message);
  Metadata metadata;
  append_metadata(metadata, state->context->GetServerInitialMetadata());
  append_metadata(metadata, state->context->GetServerTrailingMetadata());
  co_return ResponseEnvelope<Response>{std::move(metadata), std::move(*message)};
}

}  // namespace

struct CommandStream::State {
  std::shared_ptr<grpc::ClientContext> context;
  std::shared_ptr<GrpcConnection> connection;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  grpc::ByteBuffer message;
  grpc::Status status;
  bool finished = false;

  // Collects the closing status (OK or not).
  static asio::awaitable<grpc::Status> finish(std::shared_ptr<State> self) {
    co_await await_queue(self->context, self,
                         [&self](void* tag) { self->call->Finish(&self->status, tag); });
    self->finished = true;
    co_return self->status;
  }
};

CommandStream::~CommandStream() {
  if (!state_ || state_->finished) return;
  state_->context->TryCancel();
  state_->call->Finish(&state_->status, release_tag(state_));
}

asio::awaitable<Result<std::optional<CommandResponse>>> CommandStream::next() {
  auto state = state_;
  if (state->finished) co_return std::optional<CommandResponse>{};
  bool ok = co_await await_queue(state->context, state,
                                 [&state](void* tag) { state->call->Read(&state->message, tag); });
  if (!ok) {
    grpc::Status closing = co_await State::finish(state);
    if (closing.ok()) co_return std::optional<CommandResponse>{};
    co_return std::unexpected(from_grpc(closing));
  }
  auto decoded = decode_message<CommandResponse>(state->message);
  state->message.Clear();
  if (!decoded) {
    state->context->TryCancel();
    (void)co_await State::finish(state);
    co_return pass_error(decoded);
  }
  co_return std::optional<CommandResponse>(*decoded);
}

asio::awaitable<CallResult<std::unique_ptr<CommandStream>>> TavelCommanderClient::get_commands(
    CommandRequest request, RequestOptions options) {
  auto context = co_await prepare(service_, options);
  if (!context) co_return pass_error(context);
  auto state = std::make_shared<CommandStream::State>();
  state->context = *context;
  state->connection = service_.channel().connection();
  state->call = state->connection->stub().PrepareCall(
      state->context.get(), method_path::kGetCommands, CompletionThreads::queue());
  bool ok = co_await await_queue(state->context, state,
                                 [&state](void* tag) { state->call->StartCall(tag); });
  if (ok) {
    auto bytes = to_byte_buffer(encode_to_string(request));
    ok = co_await await_queue(state->context, state, [&state, &bytes](void* tag) {
      state->call->WriteLast(bytes, grpc::WriteOptions(), tag);
      state->connection->flush();
    });
  }
  if (ok) {
    ok = co_await await_queue(state->context, state,
                              [&state](void* tag) { state->call->ReadInitialMetadata(tag); });
  }
  if (!ok) co_return std::unexpected(from_grpc(co_await CommandStream::State::finish(state)));
  Metadata metadata;
  append_metadata(metadata, state->context->GetServerInitialMetadata());
  co_return ResponseEnvelope<std::unique_ptr<CommandStream>>{
      std::move(metadata), std::make_unique<CommandStream>(std::move(state))};
}

asio::awaitable<CallResult<ConfigurationResponse>> TavelCommanderClient::get_configuration(
    ConfigurationRequest request, RequestOptions options) {
  co_return co_await unary_call<ConfigurationResponse>(service_, method_path::kGetConfiguration,
                                                       request, options);
}

asio::awaitable<CallResult<PolicyResponse>> TavelCommanderClient::get_policy(
    PolicyRequest request, RequestOptions options) {
  co_return co_await unary_call<PolicyResponse>(service_, method_path::kGetPolicy, request,
                                                options);
}

asio::awaitable<CallResult<CredentialsResponse>> TavelCommanderClient::get_credentials(
    CredentialsRequest request, RequestOptions options) {
  co_return co_await unary_call<CredentialsResponse>(service_, method_path::kGetCredentials,
                                                     request, options);
}

asio::awaitable<CallResult<CertificateResponse>> TavelCommanderClient::get_certificate(
    CertificateRequest request, RequestOptions options) {
  co_return co_await unary_call<CertificateResponse>(service_, method_path::kGetCertificate,
                                                     request, options);
}

asio::awaitable<CallResult<EventResponse>> TavelCommanderClient::report_events(
    EventRequests request, RequestOptions options) {
  co_return co_await unary_call<EventResponse>(service_, method_path::kReportEvents,
                                               std::move(request), options);
}

asio::awaitable<CallResult<AssignedServerWorkloadsResponse>>
TavelCommanderClient::get_assigned_server_workloads(AssignedServerWorkloadsRequest request,
                                                    RequestOptions options) {
  co_return co_await unary_call<AssignedServerWorkloadsResponse>(
      service_, method_path::kGetAssignedServerWorkloads, request, options);
}

}  // namespace kestro::controlplane
