#pragma once
// Running an external program and collecting what it prints: both output streams are pipes,
// drained while the program runs (a program that fills one of them before writing the other
// still ends), and returned byte for byte with the exit status, which is not judged. No time
// limit: that, and decoding the bytes, are the caller's business. The command's working
// directory and standard input are its own; a standard-input pipe is closed at once, so a child
// that reads its input sees its end. A call that is given up before the child has ended stops
// the child only when the command says so (`kill_on_drop`).

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace kestro::assessment {

struct CommandOutput {
  int status = 0;  // the exit code, or 128 + n when signal n ended the program
  std::string stdout_bytes;
  std::string stderr_bytes;
};

class CommandExecution {
 public:
  virtual ~CommandExecution() = default;
  virtual boost::asio::awaitable<Result<CommandOutput>> execute(
      platform::ProcessCommand command) = 0;
};

// Starts the program through platform/process.hpp; waiting for its end and reading its two
// streams run at once on the calling task's executor, and the first of them to fail ends the
// call, abandoning the other two.
class SystemCommandExecution final : public CommandExecution {
 public:
  boost::asio::awaitable<Result<CommandOutput>> execute(platform::ProcessCommand command) override;
};

namespace detail {
// Carries a step's error out of the group, so that the group cancels the other steps.
struct StepFailed {
  std::shared_ptr<std::optional<Error>> first;
};
template <class T>
boost::asio::awaitable<T> value_or_throw(boost::asio::awaitable<Result<T>> step,
                                         std::shared_ptr<std::optional<Error>> first) {
  Result<T> result = co_await std::move(step);
  if (!result) {
    if (!*first) first->emplace(std::move(result.error()));
    throw StepFailed{first};
  }
  co_return std::move(*result);
}
// The first failure of a group, unwrapped from the nested groups of the operators.
inline void rethrow_unless_step_failed(std::exception_ptr first) {
  try {
    std::rethrow_exception(first);
  } catch (const StepFailed&) {
  } catch (const boost::asio::multiple_exceptions& nested) {
    rethrow_unless_step_failed(nested.first_exception());
  }
}
}  // namespace detail

// Runs the three steps at once. When all succeed, their values; when one fails (with an error
// value or an exception), the others are cancelled and waited for, and the first failure is
// the result (an exception is rethrown).
template <class A, class B, class C>
boost::asio::awaitable<Result<std::tuple<A, B, C>>> all_or_first_failure(
    boost::asio::awaitable<Result<A>> a, boost::asio::awaitable<Result<B>> b,
    boost::asio::awaitable<Result<C>> c) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = std::make_shared<std::optional<Error>>();
  try {
    co_return co_await (detail::value_or_throw(std::move(a), first) &&
                        detail::value_or_throw(std::move(b), first) &&
                        detail::value_or_throw(std::move(c), first));
  } catch (const detail::StepFailed&) {
    // The group rethrows the first failure; any other exception goes on to the caller.
  } catch (const boost::asio::multiple_exceptions& several) {
    // Several steps failed (all of them, when the call itself is cancelled): the first counts.
    detail::rethrow_unless_step_failed(several.first_exception());
  }
  co_return std::unexpected(std::move(**first));
}

}  // namespace kestro::assessment
