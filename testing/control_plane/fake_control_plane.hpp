#pragma once
// The fake control plane: a TLS gRPC server on 127.0.0.1 that serves `kestro.TavelCommander`
// from scripted replies and records every call.
//
// Replies are scripted per method name ("GetPolicy", ...): a typed message (serialised by the
// generated code), raw bytes (anything at all, for the decoder's failures), a stream of messages
// for GetCommands, a status, initial and trailing metadata, OK without a message, a
// trailers-only error, or a stream that stays open, each after an optional delay. A method without a script answers OK with
// an empty message. `stop` refuses further connections, `restart` listens on the same port again.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

namespace kestro::testing {

struct ScriptedReply {
  // The response message's bytes; none for OK without a message.
  std::optional<std::string> message = std::string();
  // GetCommands: the messages of the stream, in order (`message` is then ignored).
  std::vector<std::string> stream;
  // GetCommands: keep the stream open after its messages until the call ends.
  bool hang = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  std::vector<std::pair<std::string, std::string>> initial_metadata;
  std::vector<std::pair<std::string, std::string>> trailing_metadata;
  // Finish at once with the status, no head of its own (a trailers-only response).
  bool trailers_only = false;
  // Wait this long after the request before answering (a cancelled call stops waiting).
  std::chrono::milliseconds delay{0};

  static ScriptedReply typed(const google::protobuf::Message& m) {
    ScriptedReply r;
    r.message = m.SerializeAsString();
    return r;
  }
  static ScriptedReply raw(std::string bytes) {
    ScriptedReply r;
    r.message = std::move(bytes);
    return r;
  }
  static ScriptedReply error(grpc::StatusCode code, std::string text) {
    ScriptedReply r;
    r.message.reset();
    r.code = code;
    r.status_message = std::move(text);
    r.trailers_only = true;
    return r;
  }
};

struct RecordedCall {
  std::string method;  // "/kestro.TavelCommander/GetPolicy"
  std::string authority;
  std::optional<std::string> authorization;
  size_t authorization_count = 0;
  std::optional<std::chrono::system_clock::time_point> deadline;
  // When the call's headers were taken: the deadline less this is the time the client gave it,
  // less only the transit.
  std::chrono::system_clock::time_point received;
  std::string request;                                 // the request message's bytes
  std::shared_ptr<google::protobuf::Message> decoded;  // by the generated code; null if unknown
  std::multimap<std::string, std::string> metadata;
};

class FakeControlPlane {
 public:
  struct Options {
    uint16_t port = 0;  // 0: a free one
    std::string cert_file;
    std::string key_file;
    // Off: a finished call is only counted, not kept (benchmarks, whose calls would fill memory).
    bool record_calls = true;
  };
  explicit FakeControlPlane(Options options);
  ~FakeControlPlane();

  uint16_t port() const { return port_; }
  std::string url() const;  // "https://localhost:<port>"

  void script(const std::string& method_name, ScriptedReply reply);
  // Answers every call of `method_name` from its request (the recorded call, before it is
  // stored); takes precedence over a script. Runs on a gRPC thread, without the fake's lock.
  using Responder = std::function<ScriptedReply(const RecordedCall&)>;
  void respond(const std::string& method_name, Responder responder);
  std::vector<RecordedCall> calls() const;
  size_t call_count() const;

  void stop();
  void restart();

  // Sends one more message (its bytes) on every GetCommands stream that is open now; a stream
  // that has sent its scripted messages and hangs sends it at once. The number of such streams.
  size_t push_command(const std::string& bytes);
  // GetCommands streams open now.
  size_t open_command_streams() const;

  class Service;
  class Stream;

 private:
  void start();
  void forget_calls();

  Options options_;
  uint16_t port_ = 0;
  size_t forgotten_calls_ = 0;  // finished calls not kept (`record_calls` off)
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedReply> scripts_;
  std::map<std::string, Responder> responders_;
  std::vector<RecordedCall> calls_;
  std::vector<Stream*> streams_;
};

}  // namespace kestro::testing
