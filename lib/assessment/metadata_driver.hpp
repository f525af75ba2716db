#pragma once
// The assessment tests' driver: a single-threaded io_context run by the test, fake clocks and a
// metadata client on them; the peers (metadata stub, attestors) answer from their own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "assessment/metadata.hpp"
#include "testing/fake_clocks.hpp"

namespace kestro::testing {

struct MetadataDriver {
  boost::asio::io_context io;
  std::shared_ptr<FakeClocks> clocks = std::make_shared<FakeClocks>();
  std::shared_ptr<assessment::MetadataClient> client = assessment::MetadataClient::create(clocks);

  template <class T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<T> t,
           std::shared_ptr<std::optional<T>> o) -> boost::asio::awaitable<void> {
          o->emplace(co_await std::move(t));
        }(std::move(task), out),
        boost::asio::detached);
    return out;
  }
  // Runs handlers until `done` holds; each wait for I/O is bounded so the condition is seen
  // again. Fails after 30 s of real time.
  template <class F>
  bool run_until(F done, std::string_view what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "waited 30 s for " << what;
        return false;
      }
      io.restart();
      io.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  template <class T>
  T finish(boost::asio::awaitable<T> task) {
    auto out = start(std::move(task));
    if (!run_until([&] { return out->has_value(); }, "the task to finish"))
      throw std::runtime_error("stuck");
    return std::move(**out);
  }
  // Lets the client reach its next wait (a sleep on the fake clock) before time is moved.
  void until_sleeping(size_t count = 1) {
    run_until([&] { return clocks->pending_sleeps() >= count; }, "the client to wait");
  }
};

}  // namespace kestro::testing
