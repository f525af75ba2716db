#include "control_plane/fake_control_plane.hpp"

#include <stdexcept>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include "control_plane/reply_script.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/proto/kestro.pb.h"

namespace kestro::testing {
namespace {

constexpr std::string_view kPrefix = "/kestro.TavelCommander/";

std::string to_string(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& s) {
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// A GetCommands reactor as the owner sees it, for pushed messages.
class FakeControlPlane::Stream {
 public:
  virtual ~Stream() = default;
  virtual void push(std::string bytes) = 0;
};

class FakeControlPlane::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakeControlPlane& owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(owner_, ctx);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor, public FakeControlPlane::Stream {
   public:
    Reactor(FakeControlPlane& owner, grpc::GenericCallbackServerContext* ctx)
        : owner_(owner), ctx_(ctx), received_(std::chrono::system_clock::now()) {
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      std::string method = ctx_->method();
      std::string name = method.starts_with(kPrefix) ? method.substr(kPrefix.size()) : method;
      RecordedCall call;
      call.method = method;
      call.authority = ctx_->host();
      for (const auto& [k, v] : ctx_->client_metadata()) {
        std::string key(k.data(), k.size()), value(v.data(), v.size());
        if (key == "authorization") {
          call.authorization = value;
          ++call.authorization_count;
        }
        call.metadata.emplace(key, value);
      }
      if (ctx_->deadline() != std::chrono::system_clock::time_point::max()) {
        call.deadline = ctx_->deadline();
      }
      call.received = received_;
      if (ok) {
        call.request = to_string(request_);
        call.decoded = new_request(name);
        if (call.decoded && !call.decoded->ParseFromString(call.request)) call.decoded.reset();
      }
      Responder responder;
      {
        std::lock_guard lock(owner_.mutex_);
        if (auto it = owner_.responders_.find(name); it != owner_.responders_.end()) {
          responder = it->second;
        }
      }
      if (responder) reply_ = responder(call);
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.calls_.push_back(std::move(call));
        if (auto it = owner_.scripts_.find(name); !responder && it != owner_.scripts_.end()) {
          reply_ = it->second;
        }
      }
      status_ = grpc::Status(reply_.code, reply_.status_message);
      if (reply_.delay.count() > 0) {
        std::lock_guard lock(mutex_);
        delaying_ = true;
        name_ = name;
        alarm_.Set(std::chrono::system_clock::now() + reply_.delay, [this](bool ok) {
          {
            std::lock_guard lock(mutex_);
            delaying_ = false;
          }
          if (!ok || ctx_->IsCancelled()) return Finish(grpc::Status::CANCELLED);
          answer(name_);
        });
        return;
      }
      answer(name);
    }

    void answer(const std::string& name) {
      if (reply_.trailers_only) {
        Finish(status_);
        return;
      }
      for (const auto& [k, v] : reply_.initial_metadata) ctx_->AddInitialMetadata(k, v);
      for (const auto& [k, v] : reply_.trailing_metadata) ctx_->AddTrailingMetadata(k, v);
      if (name == "GetCommands") {
        {
          std::lock_guard lock(mutex_);
          queue_ = reply_.stream;
        }
        {
          std::lock_guard lock(owner_.mutex_);
          owner_.streams_.push_back(this);
          registered_ = true;
        }
        StartSendInitialMetadata();
        return;
      }
      if (reply_.message) {
        out_ = to_buffer(*reply_.message);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), status_);
      } else {
        StartSendInitialMetadata();
        finish_after_head_ = true;
      }
    }

    void OnSendInitialMetadataDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      if (finish_after_head_) return Finish(status_);
      write_next();
    }

    void OnWriteDone(bool ok) override {
      if (!ok) return Finish(grpc::Status::CANCELLED);
      write_next();
    }

    void OnCancel() override {
      std::lock_guard lock(mutex_);
      if (delaying_) alarm_.Cancel();
      if (hanging_ && !finished_) {
        finished_ = true;
        Finish(grpc::Status::CANCELLED);
      }
    }

    void OnDone() override {
      if (registered_) {
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.streams_, static_cast<FakeControlPlane::Stream*>(this));
      }
      if (!owner_.options_.record_calls) owner_.forget_calls();
      delete this;
    }

    void push(std::string bytes) override {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      queue_.push_back(std::move(bytes));
      if (hanging_) {
        hanging_ = false;
        out_ = to_buffer(queue_[next_++]);
        StartWrite(&out_);
      }
    }

   private:
    void write_next() {
      std::lock_guard lock(mutex_);
      if (next_ < queue_.size()) {
        out_ = to_buffer(queue_[next_++]);
        StartWrite(&out_);
        return;
      }
      if (reply_.hang) {
        hanging_ = true;
        if (ctx_->IsCancelled() && !finished_) {
          finished_ = true;
          Finish(grpc::Status::CANCELLED);
        }
        return;
      }
      finished_ = true;
      Finish(status_);
    }

    FakeControlPlane& owner_;
    grpc::GenericCallbackServerContext* ctx_;
    std::chrono::system_clock::time_point received_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer out_;
    ScriptedReply reply_;
    grpc::Status status_;
    std::vector<std::string> queue_;
    size_t next_ = 0;
    bool finish_after_head_ = false;
    bool registered_ = false;
    std::recursive_mutex mutex_;  // a reaction may run inline within a Start... call
    bool hanging_ = false;
    bool finished_ = false;
    bool delaying_ = false;
    std::string name_;  // the method, while the answer waits for its delay
    grpc::Alarm alarm_;
  };

  FakeControlPlane& owner_;
};

FakeControlPlane::FakeControlPlane(Options options) : options_(std::move(options)) {
  if (options_.cert_file.empty()) {
    options_.cert_file = test_pki().server_cert;
    options_.key_file = test_pki().server_key;
  }
  port_ = options_.port;
  start();
}

FakeControlPlane::~FakeControlPlane() { stop(); }

std::string FakeControlPlane::url() const { return "https://localhost:" + std::to_string(port_); }

void FakeControlPlane::start() {
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back(
      {TestPki::read(options_.key_file), TestPki::read(options_.cert_file)});
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::SslServerCredentials(ssl),
                           &selected);
  builder.RegisterCallbackGenericService(service_.get());
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.SetMaxSendMessageSize(64 << 20);
  server_ = builder.BuildAndStart();
  if (!server_ || selected == 0) throw std::runtime_error("fake control plane did not start");
  port_ = static_cast<uint16_t>(selected);
}

void FakeControlPlane::stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  service_.reset();
}

void FakeControlPlane::restart() {
  stop();
  start();
}

void FakeControlPlane::script(const std::string& method_name, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[method_name] = std::move(reply);
}

void FakeControlPlane::respond(const std::string& method_name, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[method_name] = std::move(responder);
}

std::vector<RecordedCall> FakeControlPlane::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t FakeControlPlane::push_command(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  for (Stream* stream : streams_) stream->push(bytes);
  return streams_.size();
}

size_t FakeControlPlane::open_command_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

size_t FakeControlPlane::call_count() const {
  std::lock_guard lock(mutex_);
  return calls_.size() + forgotten_calls_;
}

void FakeControlPlane::forget_calls() {
  std::lock_guard lock(mutex_);
  forgotten_calls_ += calls_.size();
  calls_.clear();
}

}  // namespace kestro::testing
