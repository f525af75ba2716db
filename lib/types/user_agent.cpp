#include "types/user_agent.hpp"

#include "base/async_mutex.hpp"
#include "base/error.hpp"
#include "http/headers.hpp"

namespace kestro::types {

namespace asio = boost::asio;

namespace {

struct Shared {
  AsyncMutex lock;
  UserAgent value{"Kestro/" + std::string(kProgramVersion), false};
};

// Created on first use, once per process (concurrent first users wait for it).
Shared& shared() {
  static Shared instance;
  return instance;
}

}  // namespace

asio::awaitable<UserAgent> get_user_agent() {
  Shared& s = shared();
  auto guard = co_await s.lock.lock();
  co_return s.value;
}

asio::awaitable<void> set_user_agent(std::string_view product_name) {
  UserAgent next{std::string(product_name) + "/" + std::string(kProgramVersion), false};
  if (!http::is_field_value(next.value)) fatal("Failure to interpret as an HTTP header value.");
  Shared& s = shared();
  auto guard = co_await s.lock.lock();
  std::swap(s.value, next);
}

}  // namespace kestro::types
