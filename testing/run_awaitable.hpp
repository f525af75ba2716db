#pragma once
// Runs one coroutine to completion on a private single-threaded io_context, for tests of code
// that awaits but needs no runtime. Exceptions from the coroutine are rethrown here. Also: a
// coroutine's value as a future, for callers that run the io_context themselves.

#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestro::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

// Starts `task` on `io` and hands its value over through a future. Unlike `use_future`, this
// works for value types without an empty state (a `Result`, say).
template <class T>
std::future<T> spawn_future(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      io,
      [](boost::asio::awaitable<T> t,
         std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
        p->set_value(co_await std::move(t));
      }(std::move(task), promise),
      boost::asio::detached);
  return future;
}

}  // namespace kestro::testing
