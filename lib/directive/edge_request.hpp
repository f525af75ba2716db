#pragma once
// The request of a credential edge function, prepared from its (already resolved) HTTP request
// parts: a client with the parts' two time-outs and the request with their method, URL, headers,
// query parameters and body.
//
// - URL: "{scheme}://{host}:{port}{path}" parsed by the URL Standard (a default port vanishes,
//   the host is lower-cased; a path that does not start with "/" runs into the port).
// - Headers in list order; a repeated name gives repeated lines. The first invalid name or value
//   is kept as the prepared request's error and later headers are skipped; `into_request`
//   reports it.
// - Query parameters are appended form-urlencoded after any query of the path.
// - A JSON template is written compactly with members in byte order, with content-type
//   application/json unless a content-type header is given; a text template is sent as is.
// URL and client errors are returned at once. Nothing is logged.

#include <memory>

#include "base/error.hpp"
#include "directive/model_edge.hpp"
#include "http/client.hpp"

namespace kestro::directive {

class PreparedRequest {
 public:
  PreparedRequest(std::shared_ptr<http::Client> client, Result<http::ClientRequest> request)
      : client_(std::move(client)), request_(std::move(request)) {}

  const std::shared_ptr<http::Client>& client() const noexcept { return client_; }
  // The request, or the error met while adding its headers.
  Result<http::ClientRequest> into_request() && { return std::move(request_); }
  const Result<http::ClientRequest>& request() const noexcept { return request_; }

 private:
  std::shared_ptr<http::Client> client_;
  Result<http::ClientRequest> request_;
};

// `clocks` drives the client's time-outs (the system clocks in production).
Result<PreparedRequest> build_request(const HttpRequestFunctionParts& parts,
                                      std::shared_ptr<const Clocks> clocks = system_clocks());

}  // namespace kestro::directive
