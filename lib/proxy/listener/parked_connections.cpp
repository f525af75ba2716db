#include "proxy/listener/parked_connections.hpp"

#include <boost/asio/cancellation_type.hpp>

namespace kestro::proxy {

namespace asio = boost::asio;

void ParkedConnections::enter(Place& place) {
  place.reached = false;
  places_.insert(place);
  if (!waiting_ || place.deadline < wait_deadline_) wait_for(place.deadline);
}

void ParkedConnections::leave(Place& place) {
  place.unlink();
  if (places_.empty()) stop_waiting();
}

void ParkedConnections::wait_for(MonotonicTime deadline) {
  stop_waiting();
  auto signal = std::make_unique<asio::cancellation_signal>();
  asio::cancellation_slot slot = signal->slot();
  signal_ = signal.get();
  waiting_ = true;
  wait_deadline_ = deadline;
  const uint64_t wait = ++wait_;
  clocks_.wait_until(executor_, deadline, slot,
                     [self = shared_from_this(), signal = std::move(signal), wait](bool) {
                       if (wait == self->wait_) self->wake_due();
                     });
}

void ParkedConnections::stop_waiting() {
  if (!waiting_) return;
  waiting_ = false;
  ++wait_;  // its completion, still to come, is dropped
  signal_->emit(asio::cancellation_type::all);
  signal_ = nullptr;
}

void ParkedConnections::wake_due() {
  waiting_ = false;
  signal_ = nullptr;
  const MonotonicTime now = clocks_.monotonic_now();
  while (!places_.empty() && places_.begin()->deadline <= now) {
    Place& place = *places_.begin();
    places_.erase(places_.begin());
    place.reached = true;
    boost::system::error_code ignored;
    place.socket->cancel(ignored);
  }
  if (!places_.empty()) wait_for(places_.begin()->deadline);
}

}  // namespace kestro::proxy
