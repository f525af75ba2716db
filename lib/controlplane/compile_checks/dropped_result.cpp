// Built only by the CTest test `dropped_result_fails_to_build`, never into a program: the value of
// a control-plane call is a `Result`, and dropping one must stop the build (-Werror). With
// KESTRO_USE_RESULTS the same calls keep their values, and the file must build.
//
// The checks are ordinary calls returning a `Result`: the compiler does not check a `co_await`
// of an `awaitable<Result<T>>` statement, so an operation of the client is driven to its value by
// a synchronous call (`run_awaitable`), which it does check.

#include "controlplane/client/client.hpp"
#include "controlplane/tokens/tenancy_resolution.hpp"
#include "testing/run_awaitable.hpp"

#ifdef KESTRO_USE_RESULTS
#define KESTRO_CHECKED_CALL(call) \
  if (auto result = (call); !result) return
#else
#define KESTRO_CHECKED_CALL(call) (call)
#endif

namespace kestro::controlplane {

void drop_results(ControlPlaneClient& client) {
  KESTRO_CHECKED_CALL(testing::run_awaitable(client.report_events("[]")));
  KESTRO_CHECKED_CALL(testing::run_awaitable(client.get_directive("{}", "{}", "{}")));
  KESTRO_CHECKED_CALL(tenancy_from_issuer("https://example.test"));
}

}  // namespace kestro::controlplane
