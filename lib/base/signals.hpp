#pragma once
// Stopping on SIGINT and SIGTERM: the first signal asks the tasks of a group to stop gracefully,
// and a second signal, or the end of the limit, forces them.

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/task_group.hpp"

namespace kestro {

// Waits for SIGINT or SIGTERM, then cancels `group` gracefully; when the group has not emptied
// within `limit`, or another of these signals arrives first, cancels it by force and waits at most
// `limit` again. Completes with the number of the first signal, or 0 when the wait for it was
// cancelled. Run it in its own task, outside `group`.
boost::asio::awaitable<int> drain_on_signal(TaskGroup& group, const Clocks& clocks, Duration limit);

}  // namespace kestro
