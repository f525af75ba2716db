#pragma once
// The directive's records on the json record framework: keys in declaration order, each with its
// rule and reader. Records that hold unions name the union readers of reader_unions.hpp, which
// include this file, so include that one (or reader_tables.hpp) to read.

#include <string_view>
#include <tuple>

#include "directive/model.hpp"
#include "directive/reader_converters.hpp"
#include "directive/reader_enums.hpp"
#include "json/record.hpp"

namespace kestro {

// --- Inject filters --------------------------------------------------------------------------

template <>
struct json::JsonRecord<types::BodyFilterUnchecked> {
  static constexpr std::string_view expecting = "struct BodyFilterUnchecked";
  static constexpr auto fields =
      std::make_tuple(optional("value", &types::BodyFilterUnchecked::value),
                      required("action", &types::BodyFilterUnchecked::action),
                      optional("path", &types::BodyFilterUnchecked::path));
};

template <>
struct json::JsonRecord<types::SignatureKind::Aws> {
  using A = types::SignatureKind::Aws;
  using Resolvable = Converted<std::string, &directive::reading::to_resolvable>;
  static constexpr std::string_view expecting = "struct variant SignatureKind::Aws";
  static constexpr auto fields = std::make_tuple(
      required("version", &A::version), required("serviceName", &A::service_name),
      required("region", &A::region), required<Resolvable>("accessKeyId", &A::access_key_id),
      required<Resolvable>("secretAccessKey", &A::secret_access_key),
      required<Resolvable>("sessionToken", &A::session_token));
};
template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersInjectHTTP> {
  using H = directive::AgentProxyDirectiveFiltersInjectHTTP;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersInjectHTTP";
  static constexpr auto fields = std::make_tuple(
      defaulted<BoundedConvertedList<TextMap, &directive::reading::to_header_filter,
                                     directive::reading::HeaderFiltersBound>>("headers",
                                                                              &H::header_filters),
      defaulted<BoundedConvertedList<TextMap, &directive::reading::to_query_param_filter,
                                     directive::reading::QueryParamFiltersBound>>(
          "queryParameters", &H::query_param_filters),
      optional("contentType", &H::content_type),
      defaulted<
          BoundedConvertedList<types::BodyFilterUnchecked, &directive::reading::to_body_filter,
                               directive::reading::BodyFiltersBound>>("body", &H::body_filters),
      defaulted("match", &H::match_filter), optional("signature", &H::signature));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersInjectUsernamePassword> {
  using U = directive::AgentProxyDirectiveFiltersInjectUsernamePassword;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveFiltersInjectUsernamePassword";
  static constexpr auto fields =
      std::make_tuple(optional("username", &U::username), required("password", &U::password));
};
// --- Connect and guard filters ---------------------------------------------------------------

template <>
struct json::JsonRecord<directive::ClientTlsAuthentication> {
  static constexpr std::string_view expecting = "struct ClientTlsAuthentication";
  static constexpr auto fields =
      std::make_tuple(optional("certChain", &directive::ClientTlsAuthentication::cert_chain));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersConnect> {
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersConnect";
  static constexpr auto fields = std::make_tuple(
      optional("clientTlsAuthentication",
               &directive::AgentProxyDirectiveFiltersConnect::client_tls_authentication));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr> {
  using A = directive::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveFiltersGuardCrowdstrikeAidr";
  static constexpr auto fields = std::make_tuple(
      required("baseUrl", &A::base_url),
      required<Converted<std::string, &directive::reading::to_resolvable>>("token", &A::token),
      required("failOpen", &A::fail_open), required("timeoutMs", &A::timeout_ms),
      required("maxRetries", &A::max_retries));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersGuardToolFilterControl> {
  using C = directive::AgentProxyDirectiveFiltersGuardToolFilterControl;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveFiltersGuardToolFilterControl";
  static constexpr auto fields =
      std::make_tuple(required("default", &C::default_decision), required("tools", &C::tools));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersGuardToolFilter> {
  using F = directive::AgentProxyDirectiveFiltersGuardToolFilter;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersGuardToolFilter";
  static constexpr auto fields =
      std::make_tuple(required("visible", &F::visible), required("invocable", &F::invocable));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFiltersGuard> {
  using G = directive::AgentProxyDirectiveFiltersGuard;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersGuard";
  static constexpr auto fields = std::make_tuple(optional("crowdstrikeAidr", &G::crowdstrike_aidr),
                                                 optional("toolFilter", &G::tool_filter));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveFilters> {
  using F = directive::AgentProxyDirectiveFilters;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFilters";
  static constexpr auto fields =
      std::make_tuple(required("inject", &F::inject), optional("connect", &F::connect),
                      optional("guard", &F::guard));
};

// --- Collect requests ------------------------------------------------------------------------

template <>
struct json::JsonRecord<types::HttpCollectRequestUnchecked> {
  using U = types::HttpCollectRequestUnchecked;
  static constexpr std::string_view expecting = "struct HttpCollectRequestUnchecked";
  static constexpr auto fields = std::make_tuple(
      required("type", &U::type), required("format", &U::format),
      required<Converted<std::string, &directive::reading::to_http_path>>("path", &U::path));
};
template <>
struct json::JsonRecord<directive::HttpRequestFunctionParts> {
  using P = directive::HttpRequestFunctionParts;
  using Pairs = ConvertedList<TextMap, &directive::reading::to_key_value>;
  static constexpr std::string_view expecting = "struct HttpRequestFunctionParts";
  static constexpr auto fields = std::make_tuple(
      required("method", &P::method), required("host", &P::host), required("port", &P::port),
      optional("path", &P::path), required("tls", &P::tls),
      required("timeoutConnect", &P::timeout_connect), required("timeout", &P::timeout),
      required<Pairs>("headers", &P::headers), defaulted<Pairs>("queryParams", &P::query_params),
      optional("template", &P::body_template),
      optional("httpInjectFilters", &P::http_inject_filters));
};

template <>
struct json::JsonRecord<types::ResponseQueryUnchecked> {
  using Q = types::ResponseQueryUnchecked;
  static constexpr std::string_view expecting = "struct ResponseQueryUnchecked";
  static constexpr auto fields = std::make_tuple(
      required("fieldTemplate", &Q::field_template), optional("valueCollect", &Q::value_collect),
      optional("valueCollectMulti", &Q::value_collect_multi), optional("cacheWith", &Q::cache_with),
      optional("cacheDuration", &Q::cache_duration));
};
template <>
struct json::JsonRecord<directive::CredentialFunction> {
  using C = directive::CredentialFunction;
  static constexpr std::string_view expecting = "struct CredentialFunction";
  static constexpr auto fields = std::make_tuple(
      required("httpRequest", &C::http_request_parts),
      required<
          ConvertedList<types::ResponseQueryUnchecked, &directive::reading::to_response_query>>(
          "responseQuery", &C::response_query));
};

template <>
struct json::JsonRecord<directive::EncodeFunction> {
  using E = directive::EncodeFunction;
  static constexpr std::string_view expecting = "struct EncodeFunction";
  static constexpr auto fields = std::make_tuple(
      required("encoding", &E::encoding), required("input", &E::input),
      required("fieldTemplate", &E::field_template), required("cacheDuration", &E::cache_duration));
};
// --- The directive -----------------------------------------------------------------------------

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveServerWorkloadServiceEndpoint> {
  using E = directive::AgentProxyDirectiveServerWorkloadServiceEndpoint;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveServerWorkloadServiceEndpoint";
  static constexpr auto fields = std::make_tuple(
      optional("applicationProtocol", &E::application_protocol),
      required("transportProtocol", &E::transport_protocol), required("host", &E::host),
      required("port", &E::port), null_as_default("tls", &E::tls),
      defaulted("tlsCertificateVerificationMode", &E::tls_certificate_verification_mode));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirectiveServerWorkload> {
  using W = directive::AgentProxyDirectiveServerWorkload;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveServerWorkload";
  static constexpr auto fields = std::make_tuple(
      optional("id", &W::id), optional("name", &W::name),
      optional("eventTypePrefix", &W::event_type_prefix),
      optional("serviceEndpoint", &W::service_endpoint), required("action", &W::action),
      optional("filters", &W::filters), optional("collect", &W::collect));
};

template <>
struct json::JsonRecord<directive::ClientWorkload> {
  static constexpr std::string_view expecting = "struct ClientWorkload";
  static constexpr auto fields =
      std::make_tuple(optional("id", &directive::ClientWorkload::id),
                      optional("name", &directive::ClientWorkload::name),
                      null_as_default("tls", &directive::ClientWorkload::tls));
};

template <>
struct json::JsonRecord<directive::ErrorMessage> {
  static constexpr std::string_view expecting = "struct ErrorMessage";
  static constexpr auto fields =
      std::make_tuple(required("message", &directive::ErrorMessage::message),
                      required("severity", &directive::ErrorMessage::severity));
};

template <>
struct json::JsonRecord<directive::Agent> {
  static constexpr std::string_view expecting = "struct Agent";
  static constexpr auto fields =
      std::make_tuple(required("collect", &directive::Agent::collect_requests));
};

template <>
struct json::JsonRecord<directive::AgentProxyDirective> {
  using D = directive::AgentProxyDirective;
  static constexpr std::string_view expecting = "struct AgentProxyDirective";
  // The authorization chain is the one member that the array form may leave out.
  static constexpr auto fields = std::make_tuple(
      required("version", &D::version), required("id", &D::id),
      optional("resourceSetId", &D::resource_set_id), required("issuedAt", &D::issued_at),
      required("expirationTime", &D::expiration_time),
      optional("clientWorkload", &D::client_workload),
      required("targetWorkload", &D::server_workload), optional("error", &D::error),
      optional("agent", &D::agent), optional("edgeFunctions", &D::edge_functions),
      null_as_default("authorizationChain", &D::authorization_chain));
};

}  // namespace kestro
