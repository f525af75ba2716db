#pragma once
// The fixture of the channel and proxy tests: an io_context on a thread of its own, coroutines
// run on it to completion, and the test CA as the trust anchor.

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control_plane/test_pki.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/transport/service.hpp"

namespace kestro::controlplane {

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
  }

  // The result of a coroutine run on the test's io_context (results need not be default
  // constructible, as use_future would require).
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_,
        [task = std::move(task), promise]() mutable -> boost::asio::awaitable<void> {
          promise->set_value(co_await std::move(task));
        },
        boost::asio::detached);
    return future;
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

  SharedRootStore trust_test_ca() {
    return *build_root_store(CertificateSources{testing::test_pki().ca_cert, std::nullopt});
  }

  ChannelEnvironment environment() {
    return ChannelEnvironment{system_clocks(), io_.get_executor(), system_resolver()};
  }

  Result<ControlPlaneChannel> open(const std::string& url, SharedRootStore roots,
                                   http::ProxyMatcher proxy = {}) {
    return run(open_channel(url, {}, std::move(proxy), std::move(roots), environment()));
  }

  static TokenSource token(std::optional<std::string> value) {
    return [value]() -> boost::asio::awaitable<std::optional<std::string>> { co_return value; };
  }

  static RequestOptions unary_options() {
    RequestOptions o;
    o.timeout = Duration::from_secs(30);
    return o;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread thread_;
};

}  // namespace kestro::controlplane
