#include "base/one_thread.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kestro {

namespace asio = boost::asio;

namespace {

// Present on a context only where it was marked.
class OneThreadMark final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

asio::execution_context::id OneThreadMark::id;

}  // namespace

void mark_run_by_one_thread(asio::io_context& context) {
  (void)asio::use_service<OneThreadMark>(context);
}

bool runs_on_one_thread(const asio::any_io_executor& executor) {
  return asio::has_service<OneThreadMark>(asio::query(executor, asio::execution::context));
}

}  // namespace kestro
