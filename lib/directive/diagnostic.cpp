#include "directive/diagnostic.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/debug_record.hpp"
#include "json/writer.hpp"

namespace kestro::directive {
namespace {

using Quoted = DebugQuoted;
using Secret = DebugSecret;
using Name = DebugName;
using Record = DebugRecord;

// A text that may hold a credential.
struct Masked {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, Masked m) { return os << Quoted{masked_text(m.text)}; }

// A request path whose query ("?client_secret=...") may hold a credential: the path is shown, the
// query masked as a whole.
struct MaskedPathQuery {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, MaskedPathQuery p) {
  size_t query = p.text.find('?');
  if (query == std::string_view::npos) return os << Quoted{p.text};
  std::string shown(p.text.substr(0, query + 1));
  shown += masked_text(p.text.substr(query + 1));
  return os << Quoted{shown};
}

// A URL whose user information ("user:password@") may hold a credential: the rest is shown, the
// user information masked.
struct MaskedUserInfo {
  std::string_view text;
};
std::ostream& operator<<(std::ostream& os, MaskedUserInfo u) {
  std::string_view text = u.text;
  size_t scheme = text.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = std::min(text.find_first_of("/?#", start), text.size());
  size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return os << Quoted{text};
  std::string shown(text.substr(0, start));
  shown += masked_text(text.substr(start, at));
  shown += text.substr(start + at);
  return os << Quoted{shown};
}

std::string_view name_of(DirectiveAction) { return "Forward"; }
std::string_view name_of(TlsCertificateVerificationMode m) {
  return m == TlsCertificateVerificationMode::FullVerification ? "FullVerification"
                                                               : "NoVerification";
}
std::string_view name_of(ToolFilterDefault d) {
  return d == ToolFilterDefault::Allow ? "Allow" : "Block";
}

struct JsonText {
  const json::JsonValue& value;
};
std::ostream& operator<<(std::ostream& os, JsonText j) {
  return os << json::to_compact_json(j.value, json::NumberForm::standard);
}

// The headers and query parameters of an edge function's request: names shown, values masked.
struct MaskedPairs {
  const std::vector<types::KeyValue>& pairs;
};
std::ostream& operator<<(std::ostream& os, MaskedPairs p) {
  os << '[';
  for (size_t i = 0; i < p.pairs.size(); ++i) {
    if (i != 0) os << ", ";
    Record(os, "KeyValue")
        .field("key", p.pairs[i].key)
        .field("value", Masked{p.pairs[i].value})
        .end();
  }
  return os << ']';
}

void show_request(std::ostream& os, const types::NonIdentityHttpCollectRequest& request) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, types::HeaderAsText>) {
          os << "HeaderAsText(" << Quoted{r.name} << ')';
        } else if constexpr (std::is_same_v<R, types::HeaderAsAWSSignatureV4AccessKeyId>) {
          os << "HeaderAsAWSSignatureV4AccessKeyId(" << Quoted{r.name} << ')';
        } else {
          os << "BodyAsJson(" << Quoted{r.path.text()} << ')';
        }
      },
      request);
}

struct Refinement {
  const types::IdentityHttpCollectRequest& request;
};
std::ostream& operator<<(std::ostream& os, Refinement r) {
  return os << "IdentityAsJson(" << Quoted{r.request.path.text()} << ')';
}

struct Base {
  const types::NonIdentityHttpCollectRequest& request;
};
std::ostream& operator<<(std::ostream& os, Base b) {
  show_request(os, b.request);
  return os;
}

}  // namespace
}  // namespace kestro::directive

namespace kestro::types {

std::ostream& operator<<(std::ostream& os, const HttpCollectRequest& v) {
  using directive::Base;
  using directive::Refinement;
  std::vector<Refinement> refinements;
  for (const auto& r : v.refinement_requests) refinements.push_back(Refinement{r});
  os << "HttpCollectRequest { base_request: " << Base{v.base_request} << ", refinement_requests: [";
  for (size_t i = 0; i < refinements.size(); ++i) os << (i != 0 ? ", " : "") << refinements[i];
  return os << "] }";
}

std::ostream& operator<<(std::ostream& os, const ResponseQuery& v) {
  os << "ResponseQuery { field_template: " << DebugQuoted{v.field_template}
     << ", value_collect: " << v.value_collect << ", cache_with: ";
  if (const auto* chain = std::get_if<HttpCollectRequest>(&v.cache_with)) {
    os << "HttpCollectRequest(" << *chain << ')';
  } else {
    os << "RawSeconds(" << std::get<uint64_t>(v.cache_with) << ')';
  }
  return os << " }";
}

}  // namespace kestro::types

namespace kestro::directive {

std::ostream& operator<<(std::ostream& os, const AgentProxyDirective& v) {
  return Record(os, "AgentProxyDirective")
      .field("version", v.version)
      .field("id", v.id)
      .field("resource_set_id", v.resource_set_id)
      .field("issued_at", v.issued_at)
      .field("expiration_time", v.expiration_time)
      .field("client_workload", v.client_workload)
      .field("server_workload", v.server_workload)
      .field("error", v.error)
      .field("agent", v.agent)
      .field("edge_functions", v.edge_functions)
      .field("authorization_chain", v.authorization_chain)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveServerWorkload& v) {
  return Record(os, "AgentProxyDirectiveServerWorkload")
      .field("id", v.id)
      .field("name", v.name)
      .field("event_type_prefix", v.event_type_prefix)
      .field("service_endpoint", v.service_endpoint)
      .field("action", Name{name_of(v.action)})
      .field("filters", v.filters)
      .field("collect", v.collect)
      .end();
}

std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveServerWorkloadServiceEndpoint& v) {
  return Record(os, "AgentProxyDirectiveServerWorkloadServiceEndpoint")
      .field("application_protocol", v.application_protocol)
      .field("transport_protocol", v.transport_protocol)
      .field("host", v.host)
      .field("port", v.port)
      .field("tls", v.tls)
      .field("tls_certificate_verification_mode",
             Name{name_of(v.tls_certificate_verification_mode)})
      .end();
}

std::ostream& operator<<(std::ostream& os, const ClientWorkload& v) {
  return Record(os, "ClientWorkload")
      .field("id", v.id)
      .field("name", v.name)
      .field("tls", v.tls)
      .end();
}

std::ostream& operator<<(std::ostream& os, const ErrorMessage& v) {
  return Record(os, "ErrorMessage")
      .field("message", v.message)
      .field("severity", Name{display_name(v.severity)})
      .end();
}

std::ostream& operator<<(std::ostream& os, const Agent& v) {
  return Record(os, "Agent").field("collect_requests", v.collect_requests).end();
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFilters& v) {
  return Record(os, "AgentProxyDirectiveFilters")
      .field("inject", v.inject)
      .field("connect", v.connect)
      .field("guard", v.guard)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersInject& v) {
  os << AgentProxyDirectiveFiltersInject::variant_name(v.protocol) << '(';
  std::visit([&](const auto& content) { os << content; }, v.content);
  return os << ')';
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersInjectHTTP& v) {
  Record r(os, "AgentProxyDirectiveFiltersInjectHTTP");
  r.field("header_filters", v.header_filters).field("query_param_filters", v.query_param_filters);
  if (v.content_type) {
    using K = types::HttpContentType::Kind;
    std::string text =
        v.content_type->kind == K::Json ? "Json"
        : v.content_type->kind == K::XWwwFormUrlencoded
            ? "XWwwFormUrlencoded"
            : fmt::format("Unsupported({})", fmt::streamed(Quoted{v.content_type->unsupported}));
    r.field("content_type", std::optional<Name>(Name{text}));
  } else {
    r.field("content_type", std::optional<Name>());
  }
  return r.field("body_filters", v.body_filters)
      .field("match_filter", DebugTextMap{v.match_filter})
      .field("signature", v.signature)
      .end();
}

std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveFiltersInjectUsernamePassword& v) {
  return Record(os, "AgentProxyDirectiveFiltersInjectUsernamePassword")
      .field("username", v.username)
      .field("password", Secret{v.password})
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersConnect& v) {
  return Record(os, "AgentProxyDirectiveFiltersConnect")
      .field("client_tls_authentication", v.client_tls_authentication)
      .end();
}

std::ostream& operator<<(std::ostream& os, const ClientTlsAuthentication& v) {
  return Record(os, "ClientTlsAuthentication").field("cert_chain", v.cert_chain).end();
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersGuard& v) {
  return Record(os, "AgentProxyDirectiveFiltersGuard")
      .field("crowdstrike_aidr", v.crowdstrike_aidr)
      .field("tool_filter", v.tool_filter)
      .end();
}

std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveFiltersGuardCrowdstrikeAidr& v) {
  return Record(os, "AgentProxyDirectiveFiltersGuardCrowdstrikeAidr")
      .field("base_url", MaskedUserInfo{v.base_url})
      .field("token", v.token)
      .field("fail_open", v.fail_open)
      .field("timeout_ms", v.timeout_ms)
      .field("max_retries", v.max_retries)
      .end();
}

std::ostream& operator<<(std::ostream& os, const AgentProxyDirectiveFiltersGuardToolFilter& v) {
  return Record(os, "AgentProxyDirectiveFiltersGuardToolFilter")
      .field("visible", v.visible)
      .field("invocable", v.invocable)
      .end();
}

std::ostream& operator<<(std::ostream& os,
                         const AgentProxyDirectiveFiltersGuardToolFilterControl& v) {
  return Record(os, "AgentProxyDirectiveFiltersGuardToolFilterControl")
      .field("default", Name{name_of(v.default_decision)})
      .field("tools", v.tools)
      .end();
}

std::ostream& operator<<(std::ostream& os, const ConfigMapPath& v) {
  return Record(os, "ConfigMapPath").field("name", v.name).field("key", v.key).end();
}

std::ostream& operator<<(std::ostream& os, const CollectRequest& v) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, K8sCollectRequest>) {
          os << "K8s(";
          Record(os, "ConfigMap").field("path", k.path).end();
        } else if constexpr (std::is_same_v<K, types::NonIdentityHttpCollectRequest>) {
          os << "Http(";
          show_request(os, k);
        } else if constexpr (std::is_same_v<K, HashCollectRequest>) {
          os << "Hash(";
          Record(os, "ClientHash").field("alg", Name{"Sha256"}).end();
        } else if constexpr (std::is_same_v<K, EnvCollectRequest>) {
          os << "Env(";
          Record(os, "OsEnv").field("path", k.path).end();
        } else if constexpr (std::is_same_v<K, CsrCollectRequest>) {
          os << "Csr(";
          Record(os, "Pkcs10").field("format", Name{"Pem"}).end();
        } else {
          os << "Unsupported(" << JsonText{k};
        }
      },
      v.kind);
  return os << ')';
}

std::ostream& operator<<(std::ostream& os, const HttpBodyTemplate& v) {
  if (v.kind == HttpBodyTemplate::Kind::Json) {
    // A JSON body may carry credentials anywhere: only its kind is shown.
    return os << "Json { data: " << (v.json.is_null() ? "null" : "<redacted>") << " }";
  }
  return os << "UnicodeText { data: " << Masked{v.text} << " }";
}

std::ostream& operator<<(std::ostream& os, const HttpRequestFunctionParts& v) {
  return Record(os, "HttpRequestFunctionParts")
      .field("method", v.method)
      .field("host", v.host)
      .field("port", v.port)
      .field("path", v.path ? std::optional(MaskedPathQuery{*v.path}) : std::nullopt)
      .field("tls", v.tls)
      .field("timeout_connect", v.timeout_connect)
      .field("timeout", v.timeout)
      .field("headers", MaskedPairs{v.headers})
      .field("query_params", MaskedPairs{v.query_params})
      .field("template", v.body_template)
      .field("http_inject_filters", v.http_inject_filters)
      .end();
}

std::ostream& operator<<(std::ostream& os, const CredentialFunction& v) {
  return Record(os, "CredentialFunction")
      .field("http_request_parts", v.http_request_parts)
      .field("response_query", v.response_query)
      .end();
}

std::ostream& operator<<(std::ostream& os, const EncodeFunction& v) {
  return Record(os, "EncodeFunction")
      .field("encoding", Name{"Base64"})
      .field("input", Masked{v.input})
      .field("field_template", v.field_template)
      .field("cache_duration", v.cache_duration)
      .end();
}

std::ostream& operator<<(std::ostream& os, const EdgeFunction& v) {
  if (const auto* c = std::get_if<CredentialFunction>(&v.function)) {
    os << "Credential { data: " << *c;
  } else {
    os << "Encode { encode_args: " << std::get<EncodeFunction>(v.function);
  }
  return os << " }";
}

template <class T>
std::string diagnostic_text(const T& value) {
  return debug_string(value);
}

template std::string diagnostic_text(const AgentProxyDirective&);
template std::string diagnostic_text(const AgentProxyDirectiveFilters&);
template std::string diagnostic_text(const AgentProxyDirectiveFiltersInject&);
template std::string diagnostic_text(const CollectRequest&);
template std::string diagnostic_text(const EdgeFunction&);

}  // namespace kestro::directive
