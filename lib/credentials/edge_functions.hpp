#pragma once
// Edge functions: small jobs a directive asks the proxy to run before it injects credentials.
// Each stores its results in the credentials cache under template-variable names (by convention
// "PROXY_..."), where credential resolution then finds them.
//
// - `run_edge_functions`: a credential function: one HTTP(S) request built from the function's
//   parts (its inject filters resolved and applied, optionally AWS-signed), whose response is
//   queried for one value per response query. Nothing is cached unless every query succeeds.
// - `run_encode_function`: an encode function: its input with variables filled, in Base64.
//
// Error texts never carry a credential: the transport errors of the HTTP client show the URL
// without its query, and no header value or body appears in them. Log target
// "kestro_edge_functions".

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "assessment/model.hpp"
#include "base/error.hpp"
#include "credentials/resolution.hpp"
#include "directive/model.hpp"
#include "directive/request.hpp"

namespace kestro::credentials {

// What the edge-function executor holds for one connection.
struct EdgeFunctionContext {
  std::shared_ptr<const directive::AgentProxyDirective> directive;
  std::shared_ptr<const directive::DirectiveRequest> request;
  CollectedValues collected;
  CredentialSources sources;
  AssessmentGathering gather;
  std::shared_ptr<const assessment::Assessments> assessments;
};

boost::asio::awaitable<Status> run_edge_functions(const EdgeFunctionContext& context,
                                                  const directive::CredentialFunction& function);

boost::asio::awaitable<Status> run_encode_function(const EdgeFunctionContext& context,
                                                   const directive::EncodeFunction& function);

// Reads an unsigned 64-bit decimal number: an optional "+", then digits only. The error texts
// are "cannot parse integer from empty string", "invalid digit found in string" and "number too
// large to fit in target type".
Result<uint64_t> parse_cache_time(std::string_view text);

}  // namespace kestro::credentials
