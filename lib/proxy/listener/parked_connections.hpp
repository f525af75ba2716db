#pragma once
// `ParkedConnections`: the listener's record of its idle keep-alive connections on one worker
// context, and their deadlines.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/set.hpp>

#include "base/clock.hpp"

namespace kestro::proxy {

// The parked connections of one worker context run by one thread, with the deadlines of one
// clocks: ordered by deadline, with a single wait on the clocks for the earliest, so that a parked
// connection holds no timer and no wait of its own, only its place here (in its task's frame)
// and its socket's wait for readability. When a deadline comes, its connection is taken out,
// marked as reached and its socket's wait cancelled; a connection that wakes otherwise leaves.
// Touched only on the context's one thread (the connections' steps and the clocks' completions
// all run there).
class ParkedConnections : public std::enable_shared_from_this<ParkedConnections> {
 public:
  struct Place : boost::intrusive::set_base_hook<
                     boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    MonotonicTime deadline{};
    boost::asio::ip::tcp::socket* socket = nullptr;
    bool reached = false;  // the deadline came: the socket's wait was cancelled for it
  };

  ParkedConnections(const Clocks& clocks, boost::asio::any_io_executor executor)
      : clocks_(clocks), executor_(std::move(executor)) {}

  const Clocks& clocks() const noexcept { return clocks_; }

  // `place` (its deadline and socket set) waits here until it leaves or its deadline comes.
  void enter(Place& place);

  // Once the socket's wait has ended, whatever ended it. The last to leave ends the clocks' wait,
  // so that none is left behind while no connection is parked.
  void leave(Place& place);

 private:
  struct ByDeadline {
    bool operator()(const Place& a, const Place& b) const noexcept {
      return a.deadline < b.deadline;
    }
  };
  using Places = boost::intrusive::multiset<Place, boost::intrusive::compare<ByDeadline>,
                                            boost::intrusive::constant_time_size<false>>;

  // Waits for `deadline` instead of the pending wait. Each wait has a signal of its own, kept by
  // its completion: a wait cancelled is still pending while the next one starts.
  void wait_for(MonotonicTime deadline);
  void stop_waiting();
  // The wait has ended: wakes every connection whose deadline has come, then waits for the next.
  void wake_due();

  const Clocks& clocks_;
  const boost::asio::any_io_executor executor_;
  Places places_;
  bool waiting_ = false;  // a wait for `wait_deadline_` is pending, cancelled through `signal_`
  MonotonicTime wait_deadline_{};
  boost::asio::cancellation_signal* signal_ = nullptr;
  uint64_t wait_ = 0;  // the number of the pending wait
};

}  // namespace kestro::proxy
