#include "types/user_agent.hpp"

#include "base/async_mutex.hpp"
#include "base/error.hpp"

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

bool is_valid_header_value(std::string_view text) noexcept {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

asio::awaitable<UserAgent> get_user_agent() {
  Shared& s = shared();
  auto guard = co_await s.lock.lock();
  co_return s.value;
}

asio::awaitable<void> set_user_agent(std::string_view product_name) {
  UserAgent next{std::string(product_name) + "/" + std::string(kProgramVersion), false};
  if (!is_valid_header_value(next.value)) fatal("Failure to interpret as an HTTP header value.");
  Shared& s = shared();
  auto guard = co_await s.lock.lock();
  std::swap(s.value, next);
}

}  // namespace kestro::types
