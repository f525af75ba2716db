#include "credentials/edge_functions.hpp"

#include <openssl/evp.h>

#include "aws/resign.hpp"
#include "aws/signature_version.hpp"
#include "base/logging.hpp"
#include "directive/edge_request.hpp"
#include "http/body.hpp"
#include "http/uri.hpp"
#include "types/edge_function_support.hpp"
#include "types/net_signature.hpp"
#include "types/template_variables.hpp"

namespace kestro::credentials {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"kestro_edge_functions"};

std::unexpected<Error> edge_error(std::string text) {
  return std::unexpected(Error(CredentialsError::EdgeFunction, std::move(text)));
}
std::unexpected<Error> request_error(std::string_view reason) {
  return edge_error("Error creating resolved request from edge function: " + std::string(reason));
}
std::unexpected<Error> response_error(std::string_view reason) {
  return edge_error("Error processing response from edge function: " + std::string(reason));
}

std::string_view protocol_display_name(directive::AgentProxyDirectiveFiltersInject::Protocol p) {
  using P = directive::AgentProxyDirectiveFiltersInject::Protocol;
  switch (p) {
    case P::Http:
      return "HTTP";
    case P::Postgres:
      return "Postgres";
    case P::Redshift:
      return "Redshift";
    case P::Mysql:
      return "MySQL";
    case P::Redis:
      return "Redis";
    case P::Snowflake:
      return "Snowflake";
    case P::OracleDatabase:
      return "Oracle Database";
  }
  return "HTTP";
}

std::string encode_base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Applies the resolved header, query-parameter and body filters to the request parts.
Status apply_filters(const directive::AgentProxyDirectiveFiltersInjectHTTP& filters,
                     directive::HttpRequestFunctionParts& parts) {
  auto apply_pairs = [](std::vector<types::KeyValue>& pairs, const auto& list) {
    types::NameValueList nv;
    nv.reserve(pairs.size());
    for (auto& p : pairs) nv.emplace_back(std::move(p.key), std::move(p.value));
    for (const auto& f : list) types::apply_name_value_filter(f, nv);
    pairs.clear();
    for (auto& [k, v] : nv) pairs.push_back(types::KeyValue{std::move(k), std::move(v)});
  };
  apply_pairs(parts.headers, filters.header_filters);
  apply_pairs(parts.query_params, filters.query_param_filters);
  if (parts.body_template) {
    for (const auto& f : filters.body_filters) {
      auto& body = *parts.body_template;
      Status ok = body.kind == directive::HttpBodyTemplate::Kind::Json
                      ? f.apply_to_json_body(body.json)
                      : f.apply_to_text_body(body.text);
      if (!ok) return pass_error(ok);
    }
  }
  return {};
}

// Signs `request` in place with the resolved signature settings.
Status sign(const types::SignatureKind& signature, http::ClientRequest& request, SystemTime now) {
  std::string_view version = signature.aws.version == aws::AwsSignatureVersion::V4a ? "V4a" : "V4";
  auto signing_error = [&](const Error& e) {
    return request_error("Error signing for " + signature.aws.service_name.name + " " +
                         std::string(version) + ": " + format_error_chain(e));
  };
  auto params = types::build_signing_params(signature, now);
  if (!params) return signing_error(params.error());
  auto uri = http::RequestUri::parse(request.url.href());
  if (!uri) return signing_error(uri.error());
  http::Request outgoing;
  outgoing.head.method = request.method;
  outgoing.head.uri = std::move(*uri);
  outgoing.head.headers = request.headers;
  outgoing.body = http::memory_body(request.body.value_or(std::string()));
  auto signed_request = aws::sign_outgoing_request(*params, std::move(outgoing));
  if (!signed_request) return signing_error(signed_request.error());
  request.headers = std::move(signed_request->head.headers);
  return {};
}

struct Collected {
  std::string name;
  std::string value;
  SystemTime expiry;
};

}  // namespace

Result<uint64_t> parse_cache_time(std::string_view text) {
  auto failure = [](const char* reason) { return fail(CredentialsError::EdgeFunction, reason); };
  if (text.empty()) return failure("cannot parse integer from empty string");
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return failure("invalid digit found in string");
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return failure("invalid digit found in string");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return failure("number too large to fit in target type");
  return value;
}

asio::awaitable<Status> run_edge_functions(const EdgeFunctionContext& context,
                                           const directive::CredentialFunction& function) {
  const auto& source = function.http_request_parts;
  const std::string display = types::describe_credential_function(source.host, source.port);
  const auto& clocks = context.sources.clocks;
  kLog.debug("EdgeFunction - starting {}.", display);

  // Variable resolution of the function's own inject filters.
  std::optional<directive::AgentProxyDirectiveFiltersInjectHTTP> resolved;
  if (source.http_inject_filters) {
    directive::AgentProxyDirectiveFilters filters;
    filters.inject.protocol = directive::AgentProxyDirectiveFiltersInject::Protocol::Http;
    filters.inject.content = *source.http_inject_filters;
    auto result = co_await gather_and_resolve_credentials(context.directive, context.request,
                                                          context.sources, context.collected,
                                                          std::move(filters), context.gather);
    if (!result) {
      co_return edge_error("Variable resolution failed when executing edge function: " +
                           result.error().message());
    }
    auto* http = std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(
        &result->filters.inject.content);
    if (!http) {
      co_return edge_error("Expected HTTP inject filters from variable resolution but got " +
                           std::string(protocol_display_name(result->filters.inject.protocol)) +
                           " filters");
    }
    resolved = std::move(*http);
  }

  directive::HttpRequestFunctionParts parts;
  parts.method = source.method;
  parts.host = source.host;
  parts.port = source.port;
  parts.path = source.path;
  parts.tls = source.tls;
  parts.timeout_connect = source.timeout_connect;
  parts.timeout = source.timeout;
  parts.headers = source.headers;
  parts.query_params = source.query_params;
  parts.body_template = source.body_template;
  if (resolved) {
    if (auto ok = apply_filters(*resolved, parts); !ok)
      co_return request_error(ok.error().message());
  }

  auto prepared = directive::build_request(parts, clocks);
  if (!prepared) co_return request_error(format_error_chain(prepared.error()));
  std::shared_ptr<http::Client> client = prepared->client();
  auto request = std::move(*prepared).into_request();
  if (!request) co_return request_error(format_error_chain(request.error()));
  if (resolved && resolved->signature) {
    if (auto ok = sign(*resolved->signature, *request, clocks->wall_now()); !ok) {
      co_return pass_error(ok);
    }
  }

  auto response = co_await client->send(std::move(*request));
  if (!response) {
    co_return edge_error("Error running edge function executable: " +
                         format_error_chain(response.error()));
  }
  kLog.info("{} response code: {}", display, response->head.status);
  if (function.response_query.empty()) {
    kLog.info("{} has no response query - no credentials to cache.", display);
    kLog.info("EdgeFunction - finished {}.", display);
    co_return Status{};
  }

  auto body = co_await http::read_text(*response);
  if (!body) {
    co_return response_error("Couldn't get body from edge function HTTP response: " +
                             format_error_chain(body.error()));
  }
  const http::HeaderMap& headers = response->head.headers;

  std::vector<Collected> results;
  results.reserve(function.response_query.size());
  for (const auto& query : function.response_query) {
    auto name = types::find_template_variable(query.field_template);
    if (!name)
      co_return response_error("Couldn't extract variable name from template " +
                               query.field_template);
    auto value = query.value_collect.collect_from_response(headers, *body);
    if (!value) co_return response_error(value.error().message());
    uint64_t seconds = 0;
    if (const auto* fixed = std::get_if<uint64_t>(&query.cache_with)) {
      seconds = *fixed;
    } else {
      auto text = std::get<types::HttpCollectRequest>(query.cache_with)
                      .collect_from_response(headers, *body);
      if (!text) co_return response_error(text.error().message());
      auto parsed = parse_cache_time(*text);
      if (!parsed) {
        co_return response_error("Couldn't parse cache time from edge function HTTP response: " +
                                 parsed.error().message());
      }
      seconds = *parsed;
    }
    results.push_back({std::string(*name), std::move(*value),
                       add_clamped(clocks->wall_now(), Duration::from_secs(seconds))});
  }

  auto key = std::make_shared<const CredentialsCacheKey>(context.directive->id,
                                                         *context.assessments, context.collected);
  for (auto& r : results) {
    auto cache = co_await context.sources.cache->write();
    cache->insert(CredentialsEntryKey{key, r.name},
                  CachedCredential{Credential{r.name, std::move(r.value), 0}, std::nullopt},
                  r.expiry);
  }
  kLog.info("EdgeFunction - finished {}.", display);
  co_return Status{};
}

asio::awaitable<Status> run_encode_function(const EdgeFunctionContext& context,
                                            const directive::EncodeFunction& function) {
  const std::string display = directive::EdgeFunction{function}.text();
  kLog.debug("EdgeFunction - starting {}.", display);

  std::string input = function.input;
  {
    ResolvableFilterList list;
    list.push_back(edge_function_input_resolvable(input));
    auto chain =
        co_await resolve_credentials(list, context.directive->id, *context.request,
                                     *context.assessments, context.sources, context.collected);
    if (!chain) co_return pass_error(chain);
  }
  std::string encoded = encode_base64(input);

  auto name = types::find_template_variable(function.field_template);
  if (!name) {
    co_return edge_error("Invalid field template '" + function.field_template +
                         "' in edge function " + display + ". Expected '$VARIABLE_NAME' format");
  }
  auto key = std::make_shared<const CredentialsCacheKey>(context.directive->id,
                                                         *context.assessments, context.collected);
  {
    auto cache = co_await context.sources.cache->write();
    SystemTime expiry = add_clamped(context.sources.clocks->wall_now(),
                                    Duration::from_secs(function.cache_duration));
    cache->insert(
        CredentialsEntryKey{key, std::string(*name)},
        CachedCredential{Credential{std::string(*name), std::move(encoded), 0}, std::nullopt},
        expiry);
  }
  kLog.info("EdgeFunction - finished {}.", display);
  co_return Status{};
}

}  // namespace kestro::credentials
