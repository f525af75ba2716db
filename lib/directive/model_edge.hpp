#pragma once
// Edge functions: values computed before a credential is injected (an HTTP request whose
// response is queried, or an encoding), each assigned to a template variable.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "directive/model_filters.hpp"
#include "json/value.hpp"
#include "types/collect_chain.hpp"
#include "types/edge_function_support.hpp"
#include "types/net_collect.hpp"
#include "types/net_http.hpp"

namespace kestro::directive {

// The request body: JSON (any value, null included) or text.
struct HttpBodyTemplate {
  enum class Kind : uint8_t { Json, UnicodeText };
  Kind kind = Kind::Json;
  json::JsonValue json;  // Kind::Json
  std::string text;      // Kind::UnicodeText
  friend bool operator==(const HttpBodyTemplate&, const HttpBodyTemplate&) = default;
};

struct HttpRequestFunctionParts {
  types::HttpMethod method = types::HttpMethod::GET;
  std::string host;
  uint16_t port = 0;
  std::optional<std::string> path;
  bool tls = false;
  uint64_t timeout_connect = 0;                   // seconds
  uint64_t timeout = 0;                           // seconds, the whole request
  std::vector<types::KeyValue> headers;           // each a `Header`
  std::vector<types::KeyValue> query_params;      // each a `QueryParam`
  std::optional<HttpBodyTemplate> body_template;  // JSON key `template`
  std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters;
  friend bool operator==(const HttpRequestFunctionParts&,
                         const HttpRequestFunctionParts&) = default;
};

struct CredentialFunction {
  HttpRequestFunctionParts http_request_parts;       // `httpRequest`
  std::vector<types::ResponseQuery> response_query;  // `responseQuery`, checked as read
  friend bool operator==(const CredentialFunction&, const CredentialFunction&) = default;
};

// A text that may hold a credential, as diagnostics show it: itself while it is exactly one
// template variable ("$TOKEN"), else "<redacted>".
std::string masked_text(std::string_view text);

struct EncodeFunction {
  types::Encoding encoding = types::Encoding::Base64;
  std::string input;
  std::string field_template;
  uint64_t cache_duration = 0;  // seconds
  friend bool operator==(const EncodeFunction&, const EncodeFunction&) = default;
};

struct EdgeFunction {
  std::variant<CredentialFunction, EncodeFunction> function;  // Credential, Encode

  // "credential function to {host}:{port}" or
  // "encode function to encode {input} as Base64, cache as {fieldTemplate} for {n}s".
  std::string text() const;
  friend bool operator==(const EdgeFunction&, const EdgeFunction&) = default;
};

}  // namespace kestro::directive
