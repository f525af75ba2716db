#pragma once
// The bridge between gRPC's completion queues and Asio coroutines.
//
// A process-wide thread waits on a completion queue (`CompletionThreads`). An operation is
// started with a tag; when the queue returns it, the tag's completion is posted to the executor
// of the coroutine that awaits it, so no gRPC wait ever runs on an Asio worker. Cancelling the
// awaiting coroutine (its cancellation slot) calls `ClientContext::TryCancel`, which makes the
// operation complete promptly. A tag keeps the call's state alive until the queue has returned
// it.

#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>

#include "base/async_completion.hpp"

namespace kestro::controlplane {

// What a completion queue thread calls for a returned tag; it deletes itself.
class QueueTag {
 public:
  virtual ~QueueTag() = default;
  virtual void done(bool ok) = 0;
};

class CompletionThreads {
 public:
  // One of the process-wide queues (round robin); created with their threads on first use.
  static grpc::CompletionQueue* queue();
};

namespace detail {

class CompletionTag final : public QueueTag {
 public:
  CompletionTag(Completion<bool> completion, std::shared_ptr<void> keep_alive)
      : completion_(std::move(completion)), keep_alive_(std::move(keep_alive)) {}
  void done(bool ok) override {
    completion_(ok);
    delete this;
  }

 private:
  Completion<bool> completion_;
  std::shared_ptr<void> keep_alive_;
};

struct CancelCall {
  std::shared_ptr<grpc::ClientContext> context;
  void operator()(boost::asio::cancellation_type) const { context->TryCancel(); }
};

// A tag that only releases what it keeps alive (operations nobody awaits any more).
class ReleaseTag final : public QueueTag {
 public:
  explicit ReleaseTag(std::shared_ptr<void> keep_alive) : keep_alive_(std::move(keep_alive)) {}
  void done(bool) override { delete this; }

 private:
  std::shared_ptr<void> keep_alive_;
};

}  // namespace detail

// Starts an operation with `start(tag)` and completes with the queue's `ok` for it.
template <class Start>
boost::asio::awaitable<bool> await_queue(std::shared_ptr<grpc::ClientContext> context,
                                         std::shared_ptr<void> keep_alive, Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [context = std::move(context), keep_alive = std::move(keep_alive),
       start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<detail::CancelCall>(context);
        auto* tag =
            new detail::CompletionTag(Completion<bool>(std::move(handler)), std::move(keep_alive));
        start(static_cast<void*>(static_cast<QueueTag*>(tag)));
      },
      asio::use_awaitable);
}

// A tag for an operation whose outcome nobody awaits.
inline void* release_tag(std::shared_ptr<void> keep_alive) {
  return static_cast<void*>(static_cast<QueueTag*>(new detail::ReleaseTag(std::move(keep_alive))));
}

}  // namespace kestro::controlplane
