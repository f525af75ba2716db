#include "proxy/resolution/process_identification.hpp"

#include "base/logging.hpp"

namespace kestro::proxy {

namespace {

constexpr log::Target kLog{"kestro_proxy::process_identification"};
constexpr std::string_view kUnsupported =
    "Process reading is not supported on non-Linux platforms.";

std::string address_text(const boost::asio::ip::tcp::endpoint& e) {
  return e.address().is_v6() ? fmt::format("[{}]:{}", e.address().to_string(), e.port())
                             : fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

Result<uint64_t> read_process_start_time(uint32_t) { return fail(std::string(kUnsupported)); }

boost::asio::awaitable<Result<std::optional<uint32_t>>> UnsupportedMailboxChecker::check_mailbox(
    boost::asio::ip::tcp::endpoint) {
  co_return fail(std::string(kUnsupported));
}

boost::asio::awaitable<std::optional<TimestampedPid>> identify_client_process(
    TcpConnMailboxChecking* checker, const boost::asio::ip::tcp::endpoint& client) {
  if (!checker) co_return std::nullopt;
  if (!client.address().is_v4()) {
    kLog.info("Process identification is only available for IPv4 connections; Client addr: {}",
              address_text(client));
    co_return std::nullopt;
  }
  auto pid = co_await checker->check_mailbox(client);
  if (!pid) {
    kLog.error("Failed to determine PID for connection; Cause: {}",
               format_error_chain(pid.error()));
    co_return std::nullopt;
  }
  if (!*pid) co_return std::nullopt;
  auto starttime = read_process_start_time(**pid);
  if (!starttime) {
    kLog.warn("Failed acquire the starttime of a client workload process; PID: {}; Cause: {}",
              **pid, format_error_chain(starttime.error()));
    co_return std::nullopt;
  }
  co_return TimestampedPid{**pid, *starttime};
}

}  // namespace kestro::proxy
