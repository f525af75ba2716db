#pragma once
// A completion handler of an asynchronous operation, type-erased so that code on another thread
// can complete it later. Completing posts the handler to its associated executor (a coroutine
// resumes where it runs, in its own task context); until then the executor's work stays counted,
// so an io_context does not run out of work while the operation is pending. Dropping an
// uncompleted `Completion` destroys the handler (and with it, for a coroutine, its frame).

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kestro {

template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  requires(!std::is_same_v<std::decay_t<Handler>, Completion>) explicit Completion(
      Handler handler) {
    // The executor first: the handler is moved into the function below.
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    complete_ = [handler = std::move(handler), work = std::move(work)](Args... args) mutable {
      boost::asio::post(work, [handler = std::move(handler),
                               args = std::make_tuple(std::move(args)...)]() mutable {
        std::apply(std::move(handler), std::move(args));
      });
    };
  }

  explicit operator bool() const noexcept { return static_cast<bool>(complete_); }

  // Completes the operation; the handler runs later, on its executor.
  void operator()(Args... args) {
    auto complete = std::move(complete_);
    complete(std::move(args)...);
  }

 private:
  std::move_only_function<void(Args...)> complete_;
};

}  // namespace kestro
