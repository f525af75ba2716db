#pragma once
// What the edge-function step of the request chain needs beyond the credentials cache: the
// exchange's assessments and the runs of the two kinds of edge function. The credential library
// provides the implementation (a credential function sends its HTTP request and applies its
// response queries, an encode function encodes its resolved input; both store what they produce
// in the credentials cache); the filter holds only this interface.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "assessment/model.hpp"
#include "base/error.hpp"
#include "credentials/caches.hpp"
#include "credentials/resolution.hpp"
#include "directive/model.hpp"
#include "proxy/exchange/exchange.hpp"

namespace kestro::proxy {

class EdgeFunctionRunning {
 public:
  virtual ~EdgeFunctionRunning() = default;
  // The agent and workload assessments of the exchange (missing facts stay empty).
  virtual boost::asio::awaitable<assessment::Assessments> gather_assessments(
      const ExchangeContext& context) = 0;
  // Runs `function` of the exchange's directive; the values it produces go into `cache`. The
  // error's text names the failing step and never carries a credential.
  virtual boost::asio::awaitable<Status> run(const directive::EdgeFunction& function,
                                             const ExchangeContext& context,
                                             const assessment::Assessments& assessments,
                                             const credentials::SharedCredentialsCache& cache) = 0;
};

// The credential library's runs (`credentials::run_edge_functions`, `run_encode_function`) on
// `sources` (its cache replaced by the one the step hands over), the assessments from `gather`
// (empty without one).
std::shared_ptr<EdgeFunctionRunning> credential_edge_functions(
    credentials::CredentialSources sources, credentials::AssessmentGathering gather);

}  // namespace kestro::proxy
