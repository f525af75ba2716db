#include "controlplane/transport/grpc_bridge.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

namespace kestro::controlplane {
namespace {

class Threads {
 public:
  // One queue: its thread is then the only one gRPC polls with (the control plane is one
  // channel), so the thread woken for the channel's bytes is the one that returns the tag. With
  // a second one, each wake-up of the poller also hands the polling over to the other thread,
  // and half the completions land on the other queue and wake it too.
  static constexpr size_t kQueues = 1;

  Threads() {
    // gRPC's locks are Abseil's, and the distribution's Abseil is built with its lock-order
    // graph on: every lock and unlock of a call then also takes the graph's process-wide lock.
    // That is a debugging aid, off in an optimised Abseil; it goes off here, as the first call
    // takes its queue.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    for (size_t i = 0; i < kQueues; ++i) {
      queues_.push_back(std::make_unique<grpc::CompletionQueue>());
    }
    for (auto& q : queues_) {
      threads_.emplace_back([cq = q.get()] {
        pthread_setname_np(pthread_self(), "cp_queue");
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) static_cast<QueueTag*>(tag)->done(ok);
      });
    }
  }
  ~Threads() {
    for (auto& q : queues_) q->Shutdown();
    for (auto& t : threads_) t.join();
  }

  grpc::CompletionQueue* next() {
    return queues_[next_.fetch_add(1, std::memory_order_relaxed) % kQueues].get();
  }

 private:
  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace

grpc::CompletionQueue* CompletionThreads::queue() {
  static Threads threads;
  return threads.next();
}

}  // namespace kestro::controlplane
