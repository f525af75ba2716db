#pragma once
// `ConnectionCounts`: the listener's count of live connections and, for each worker context, the
// socket records made ahead and the parked connections.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/executors.hpp"
#include "proxy/listener/memory_trimmer.hpp"
#include "proxy/listener/parked_connections.hpp"

namespace kestro::proxy {

// The listener's count of live connections, told to the trimmer at every change, and for each
// worker context the socket records made ahead and the parked connections.
class ConnectionCounts {
 public:
  explicit ConnectionCounts(std::shared_ptr<MemoryTrimmer> trimmer)
      : trimmer_(std::move(trimmer)) {}

  // Counts a connection about to start on `context` (before its task is spawned).
  void opened(const boost::asio::io_context* context);

  // When the connection's last part ends, before its socket is destroyed.
  void closed(const boost::asio::io_context* context);

  // Before a connection is accepted into `worker`'s context: makes sure that the context's
  // reactor has a spare socket record to give it.
  //
  // Asio's reactor keeps the record of every socket it has registered (about 170 bytes) in a pool
  // that never shrinks: a socket that closes leaves its record for the next one. Made one at a
  // time, as each connection is accepted, the records of a burst of connections lie between the
  // connection's own memory, one per few pages; once the burst has closed they keep all those
  // pages (freed but not returned) from being trimmed. So they are made ahead, `kRecordBatch` at
  // a time, by opening and closing that many sockets, and on a short-lived thread of their own:
  // the allocator serves a new thread from an arena of its own (glibc hands it the arena a
  // finished thread left), so the records lie side by side there. Made on this thread instead,
  // amid a busy heap, they would fill the holes the burst's freed blocks leave between its live
  // ones, a few records to a hole (after a burst of 10,000 connections, most in runs of fewer
  // than 24, on 5.5-7.5 MB of pages that held nothing else after the close). The pool holds at
  // most `kRecordBatch` records more than the most connections ever live on the context. A
  // socket that cannot be opened (no descriptors left) ends the batch early: the connections
  // then make their records themselves; without a thread to be had the batch is made here.
  void reserve_socket_record(const IoExecutor& worker);

  // Where the connections of `context` (run by one thread; `executor` its plain executor) park
  // with deadlines on `clocks`. Lives as long as the listener's connections.
  ParkedConnections& parked_connections(const boost::asio::io_context* context,
                                        const Clocks& clocks,
                                        const boost::asio::any_io_executor& executor);

 private:
  static constexpr size_t kRecordBatch = 128;
  struct PerContext {
    size_t live = 0;      // connections now live on the context
    size_t reserved = 0;  // socket records made ahead for it so far
    // One for each clocks the connections park on (the handlers').
    std::vector<std::shared_ptr<ParkedConnections>> parked;
  };

  const std::shared_ptr<MemoryTrimmer> trimmer_;
  std::mutex mutex_;
  std::unordered_map<const boost::asio::io_context*, PerContext> contexts_;
  size_t count_ = 0;
};

}  // namespace kestro::proxy
