#pragma once
// Runs one coroutine to completion on a private single-threaded io_context, for tests of code
// that awaits but needs no runtime. Exceptions from the coroutine are rethrown here.

#include <boost/asio/co_spawn.hpp>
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

}  // namespace kestro::testing
