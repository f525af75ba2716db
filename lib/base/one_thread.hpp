#pragma once
// Whether an io_context is run by one thread only. Handlers bound to such a context never run at
// once, so work that must not overlap (a connection's serving and its watchdog) needs no strand
// there. The runtime marks each of its contexts (each has one thread of its own); a program that
// runs a plain io_context on one thread may mark it too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace kestro {

// Marks `context` as run by one thread only, before any work that asks is started on it.
void mark_run_by_one_thread(boost::asio::io_context& context);

// True when the context of `executor` is marked run by one thread.
bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

}  // namespace kestro
