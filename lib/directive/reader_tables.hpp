#pragma once
// The directive's reading tables: every record, enumeration and union of the directive model
// declared once on the json record framework, for text and buffered content alike. Include it to
// read a directive record on its own (`json::read_json<T>(text)`); `parse_directive_json` is the
// entry for whole directives.

#include <fmt/format.h>

#include <type_traits>

#include "directive/error.hpp"
#include "directive/model.hpp"
#include "json/record.hpp"

namespace kestro::json {

namespace d = kestro::directive;
namespace t = kestro::types;
namespace directive_detail {}
using namespace directive_detail;

// --- Enumerations ------------------------------------------------------------------------------

#define KESTRO_JSON_ENUM(Type, Expecting, ...)                               \
  template <>                                                                \
  struct JsonEnum<Type> {                                                    \
    static constexpr VariantName names[] = {__VA_ARGS__};                    \
    static constexpr size_t count = [] {                                     \
      size_t n = 0;                                                          \
      for (const auto& v : names) n = v.variant + 1 > n ? v.variant + 1 : n; \
      return n;                                                              \
    }();                                                                     \
    static constexpr VariantTable table{Expecting, names, count};            \
  }

KESTRO_JSON_ENUM(d::DirectiveAction, "enum DirectiveAction", {"forward", 0});
KESTRO_JSON_ENUM(d::TlsCertificateVerificationMode, "enum TlsCertificateVerificationMode",
                 {"fullVerification", 0}, {"noVerification", 1});
KESTRO_JSON_ENUM(d::EventSeverity, "enum EventSeverity", {"Info", 0}, {"info", 0}, {"Warning", 1},
                 {"warning", 1}, {"Error", 2}, {"error", 2});
KESTRO_JSON_ENUM(d::ToolFilterDefault, "enum ToolFilterDefault", {"allow", 0}, {"block", 1});
KESTRO_JSON_ENUM(t::InjectAction, "enum InjectAction", {"replace", 0}, {"delete", 1});
KESTRO_JSON_ENUM(t::AwsSignatureVersion, "enum AwsSignatureVersion", {"4", 0}, {"4a", 1});
KESTRO_JSON_ENUM(t::CollectLocation, "enum CollectLocation", {"http.header", 0}, {"http.body", 1},
                 {"http.identity", 2});
KESTRO_JSON_ENUM(t::DataFormat, "enum DataFormat", {"text", 0}, {"json", 1},
                 {"aws.signature.v4.accessKeyId", 2});
KESTRO_JSON_ENUM(d::CsrEncodingFormat, "enum CsrEncodingFormat", {"pem", 0});
KESTRO_JSON_ENUM(d::HashAlgorithm, "enum HashAlgorithm", {"sha256", 0});
KESTRO_JSON_ENUM(t::HttpMethod, "enum HttpMethod", {"GET", 0}, {"HEAD", 1}, {"POST", 2}, {"PUT", 3},
                 {"DELETE", 4}, {"CONNECT", 5}, {"OPTIONS", 6}, {"TRACE", 7}, {"PATCH", 8});
KESTRO_JSON_ENUM(t::Encoding, "enum Encoding", {"base64", 0});

#undef KESTRO_JSON_ENUM

static_assert(static_cast<int>(t::InjectAction::Delete) == 1);
static_assert(static_cast<int>(t::AwsSignatureVersion::V4a) == 1);
static_assert(static_cast<int>(t::CollectLocation::Identity) == 2);
static_assert(static_cast<int>(t::DataFormat::AwsSignatureV4AccessKeyId) == 2);
static_assert(static_cast<int>(t::HttpMethod::PATCH) == 8);

// --- Converted values ----------------------------------------------------------------------------

namespace directive_detail {

inline std::expected<t::ResolvableValue, std::string> to_resolvable(std::string text) {
  return t::ResolvableValue::from(std::move(text));
}

inline Result<t::HeaderFilter> to_header_filter(TextMap map) {
  return t::HeaderFilter::try_from(std::move(map));
}
inline Result<t::QueryParamFilter> to_query_param_filter(TextMap map) {
  return t::QueryParamFilter::try_from(std::move(map));
}
inline Result<t::BodyFilter> to_body_filter(t::BodyFilterUnchecked unchecked) {
  return t::BodyFilter::try_from(std::move(unchecked));
}
inline Result<t::KeyValue> to_key_value(TextMap map) {
  return t::KeyValue::try_from(std::move(map));
}
inline Result<t::HttpPath> to_http_path(std::string text) { return t::HttpPath::try_from(text); }

}  // namespace directive_detail

template <>
struct JsonRead<t::Uuid> {
  template <class Source>
  static bool read(Source& src, t::Uuid& out) {
    std::string_view text;
    if (!src.read_string(text, "a formatted UUID string")) return false;
    auto uuid = t::parse_uuid(text);
    if (!uuid) return src.fail_data("UUID parsing failed: " + uuid.error().message());
    out = *uuid;
    return true;
  }
};

template <>
struct JsonRead<d::ConfigMapPath> {
  template <class Source>
  static bool read(Source& src, d::ConfigMapPath& out) {
    std::string_view text;
    if (!src.read_string(
            text,
            "a string with segments delimited by '.', like 'name.key' or 'name.very.long.key'"))
      return false;
    auto path = d::ConfigMapPath::parse_json_text(text);
    if (!path) return src.fail_data(std::move(path.error()));
    out = std::move(*path);
    return true;
  }
};

template <>
struct JsonRead<t::ServiceName> {
  template <class Source>
  static bool read(Source& src, t::ServiceName& out) {
    return JsonRead<std::string>::read(src, out.name);
  }
};

// A list whose elements are read as `From` and converted at once with `Convert`; the first
// failed conversion fails the list with the conversion's message.
template <class From, auto Convert>
struct ConvertedList {
  template <class Source, class To>
  static bool read(Source& src, std::vector<To>& out) {
    out.clear();
    return src.read_list([&](auto& element) {
      From from{};
      if (!JsonRead<From>::read(element, from)) return false;
      auto converted = Convert(std::move(from));
      if (!converted) return element.fail_data(converted.error().message());
      out.push_back(std::move(*converted));
      return true;
    });
  }
};

// --- Inject filters --------------------------------------------------------------------------

template <>
struct JsonRecord<t::BodyFilterUnchecked> {
  static constexpr std::string_view expecting = "struct BodyFilterUnchecked";
  static constexpr auto fields =
      std::make_tuple(optional("value", &t::BodyFilterUnchecked::value),
                      required("action", &t::BodyFilterUnchecked::action),
                      optional("path", &t::BodyFilterUnchecked::path));
};

template <>
struct JsonRecord<t::SignatureKind::Aws> {
  using A = t::SignatureKind::Aws;
  using Resolvable = Converted<std::string, &to_resolvable>;
  static constexpr std::string_view expecting = "struct variant SignatureKind::Aws";
  static constexpr auto fields = std::make_tuple(
      required("version", &A::version), required("serviceName", &A::service_name),
      required("region", &A::region), required<Resolvable>("accessKeyId", &A::access_key_id),
      required<Resolvable>("secretAccessKey", &A::secret_access_key),
      required<Resolvable>("sessionToken", &A::session_token));
};

template <>
struct JsonRead<t::SignatureKind> {
  static constexpr VariantName names[] = {{"aws", 0}};
  static constexpr VariantShape shapes[] = {VariantShape::struct_variant};
  static constexpr VariantTable table{"enum SignatureKind", names, 1, shapes};

  template <class Source>
  static bool read(Source& src, t::SignatureKind& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t, auto& payload) {
      return JsonRead<t::SignatureKind::Aws>::read(payload, out.aws);
    });
  }
};

// A signature has no blank value to read into: the optional is filled only once it is read.
template <>
struct JsonRead<std::optional<t::SignatureKind>> {
  template <class Source>
  static bool read(Source& src, std::optional<t::SignatureKind>& out) {
    bool is_null = false;
    if (!src.read_null(is_null)) return false;
    out.reset();
    if (is_null) return true;
    auto blank = t::ResolvableValue::from("");
    t::SignatureKind signature{{t::AwsSignatureVersion::V4, {}, {}, blank, blank, blank}};
    if (!JsonRead<t::SignatureKind>::read(src, signature)) return false;
    out = std::move(signature);
    return true;
  }
};

// The content type: one of the two known names (string or single-key object), else any string.
template <>
struct JsonRead<t::HttpContentType> {
  static constexpr VariantName names[] = {{"application/json", 0},
                                          {"application/x-www-form-urlencoded", 1}};
  static constexpr VariantTable table{"enum HttpContentType", names, 2};

  template <class Source>
  static bool read(Source& src, t::HttpContentType& out) {
    return read_untagged(
        src, "HttpContentType",
        [&](BufferSource& b) {
          size_t variant = 0;
          if (!b.read_variant(table, variant, [](size_t, auto&) { return false; })) return false;
          out = t::HttpContentType{variant == 0 ? t::HttpContentType::Kind::Json
                                                : t::HttpContentType::Kind::XWwwFormUrlencoded,
                                   {}};
          return true;
        },
        [&](BufferSource& b) {
          std::string_view text;
          if (!b.read_string(text)) return false;
          out = t::HttpContentType::from_text(std::string(text));
          return true;
        });
  }
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersInjectHTTP> {
  using H = d::AgentProxyDirectiveFiltersInjectHTTP;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersInjectHTTP";
  static constexpr auto fields = std::make_tuple(
      defaulted<ConvertedList<TextMap, &to_header_filter>>("headers", &H::header_filters),
      defaulted<ConvertedList<TextMap, &to_query_param_filter>>("queryParameters",
                                                                &H::query_param_filters),
      optional("contentType", &H::content_type),
      defaulted<ConvertedList<t::BodyFilterUnchecked, &to_body_filter>>("body", &H::body_filters),
      defaulted("match", &H::match_filter), optional("signature", &H::signature));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersInjectUsernamePassword> {
  using U = d::AgentProxyDirectiveFiltersInjectUsernamePassword;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveFiltersInjectUsernamePassword";
  static constexpr auto fields =
      std::make_tuple(optional("username", &U::username), required("password", &U::password));
};

template <>
struct JsonRead<d::AgentProxyDirectiveFiltersInject> {
  using P = d::AgentProxyDirectiveFiltersInject::Protocol;
  static constexpr VariantName names[] = {{"http", 0},          {"postgres", 1}, {"redshift", 2},
                                          {"mysql", 3},         {"redis", 4},    {"snowflake", 5},
                                          {"oracleDatabase", 6}};
  static constexpr VariantShape shapes[] = {
      VariantShape::newtype, VariantShape::newtype, VariantShape::newtype, VariantShape::newtype,
      VariantShape::newtype, VariantShape::newtype, VariantShape::newtype};
  static constexpr VariantTable table{"enum AgentProxyDirectiveFiltersInject", names, 7, shapes};

  template <class Source>
  static bool read(Source& src, d::AgentProxyDirectiveFiltersInject& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t v, auto& payload) {
      out.protocol = static_cast<P>(v);
      if (out.protocol == P::Http || out.protocol == P::Snowflake) {
        return JsonRead<d::AgentProxyDirectiveFiltersInjectHTTP>::read(
            payload, out.content.emplace<d::AgentProxyDirectiveFiltersInjectHTTP>());
      }
      return JsonRead<d::AgentProxyDirectiveFiltersInjectUsernamePassword>::read(
          payload, out.content.emplace<d::AgentProxyDirectiveFiltersInjectUsernamePassword>());
    });
  }
};

// --- Connect and guard filters ---------------------------------------------------------------

template <>
struct JsonRecord<d::ClientTlsAuthentication> {
  static constexpr std::string_view expecting = "struct ClientTlsAuthentication";
  static constexpr auto fields =
      std::make_tuple(optional("certChain", &d::ClientTlsAuthentication::cert_chain));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersConnect> {
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersConnect";
  static constexpr auto fields = std::make_tuple(optional(
      "clientTlsAuthentication", &d::AgentProxyDirectiveFiltersConnect::client_tls_authentication));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr> {
  using A = d::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveFiltersGuardCrowdstrikeAidr";
  static constexpr auto fields =
      std::make_tuple(required("baseUrl", &A::base_url),
                      required<Converted<std::string, &to_resolvable>>("token", &A::token),
                      required("failOpen", &A::fail_open), required("timeoutMs", &A::timeout_ms),
                      required("maxRetries", &A::max_retries));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersGuardToolFilterControl> {
  using C = d::AgentProxyDirectiveFiltersGuardToolFilterControl;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveFiltersGuardToolFilterControl";
  static constexpr auto fields =
      std::make_tuple(required("default", &C::default_decision), required("tools", &C::tools));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersGuardToolFilter> {
  using F = d::AgentProxyDirectiveFiltersGuardToolFilter;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersGuardToolFilter";
  static constexpr auto fields =
      std::make_tuple(required("visible", &F::visible), required("invocable", &F::invocable));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFiltersGuard> {
  using G = d::AgentProxyDirectiveFiltersGuard;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFiltersGuard";
  static constexpr auto fields = std::make_tuple(optional("crowdstrikeAidr", &G::crowdstrike_aidr),
                                                 optional("toolFilter", &G::tool_filter));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveFilters> {
  using F = d::AgentProxyDirectiveFilters;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveFilters";
  static constexpr auto fields =
      std::make_tuple(required("inject", &F::inject), optional("connect", &F::connect),
                      optional("guard", &F::guard));
};

// --- Collect requests ------------------------------------------------------------------------

template <>
struct JsonRecord<t::HttpCollectRequestUnchecked> {
  using U = t::HttpCollectRequestUnchecked;
  static constexpr std::string_view expecting = "struct HttpCollectRequestUnchecked";
  static constexpr auto fields =
      std::make_tuple(required("type", &U::type), required("format", &U::format),
                      required<Converted<std::string, &to_http_path>>("path", &U::path));
};

namespace directive_detail {

// A single HTTP collect request that must be a header or body request.
inline Result<t::NonIdentityHttpCollectRequest> non_identity(
    t::HttpCollectRequestUnchecked unchecked) {
  auto validated = t::validate_http_collect_request(std::move(unchecked));
  if (!validated) return std::unexpected(std::move(validated.error()));
  return t::require_non_identity_collect_request(std::move(*validated));
}
inline Result<t::IdentityHttpCollectRequest> identity(t::HttpCollectRequestUnchecked unchecked) {
  auto validated = t::validate_http_collect_request(std::move(unchecked));
  if (!validated) return std::unexpected(std::move(validated.error()));
  return t::require_identity_collect_request(std::move(*validated));
}

// The body of a tagged collect kind: a record with its one member.
template <class Member>
struct OneMember {
  Member value{};
};

template <class Member, class Source>
bool read_one_member(Source& src, std::string_view expecting, std::string_view key, Member& out) {
  OneMember<Member> body;
  if (!read_record_with(src, expecting, std::make_tuple(required(key, &OneMember<Member>::value)),
                        body))
    return false;
  out = std::move(body.value);
  return true;
}

// A union tagged by `type` with one variant whose body has one member.
// The tag of a buffered value when it names another kind for certain (a text other than the
// kind's name), so that reading it as this kind would fail. Trying every kind of a collect list
// element copies the element's members, and most elements name one kind only.
inline std::optional<std::string_view> other_kind_tag(const BufferedValue& node,
                                                      std::string_view name) {
  using K = BufferedValue::Kind;
  const BufferedValue* tag = nullptr;
  if (node.kind() == K::map) {
    for (const auto& [key, value] : node.map()) {
      if (key.kind() == K::text && key.text() == "type") {
        tag = &value;
        break;
      }
    }
  } else if (node.kind() == K::list && !node.list().empty()) {
    tag = &node.list().front();
  }
  if (tag == nullptr || tag->kind() != K::text || tag->text() == name) return std::nullopt;
  return tag->text();
}

template <class Member>
bool read_tagged_kind(BufferSource& src, const VariantTable& table, std::string_view body_expecting,
                      std::string_view key, Member& out) {
  if (auto tag = other_kind_tag(src.node(), table.names[0].name)) {
    return src.fail_data(unknown_variant_message(*tag, table));
  }
  size_t variant = 0;
  return src.read_internally_tagged(table, variant, [&](size_t, BufferSource& body) {
    return read_one_member(body, body_expecting, key, out);
  });
}

inline constexpr VariantName kK8sNames[] = {{"k8s.configmap", 0}};
inline constexpr VariantTable kK8s{"internally tagged enum K8sCollectRequest", kK8sNames, 1};
inline constexpr VariantName kHashNames[] = {{"client.executable.hash", 0}};
inline constexpr VariantTable kHash{"internally tagged enum HashCollectRequest", kHashNames, 1};
inline constexpr VariantName kEnvNames[] = {{"os.environment", 0}};
inline constexpr VariantTable kEnv{"internally tagged enum EnvCollectRequest", kEnvNames, 1};
inline constexpr VariantName kCsrNames[] = {{"pkcs10", 0}};
inline constexpr VariantTable kCsr{"internally tagged enum CsrCollectRequest", kCsrNames, 1};

}  // namespace directive_detail

template <>
struct JsonRead<d::CollectRequest> {
  template <class Source>
  static bool read(Source& src, d::CollectRequest& out) {
    return read_untagged(
        src, "CollectRequest",
        [&](BufferSource& b) {
          d::K8sCollectRequest r;
          if (!read_tagged_kind(b, kK8s, "struct variant K8sCollectRequest::ConfigMap", "path",
                                r.path))
            return false;
          out.kind = std::move(r);
          return true;
        },
        [&](BufferSource& b) {
          t::HttpCollectRequestUnchecked unchecked{};
          if (!JsonRead<t::HttpCollectRequestUnchecked>::read(b, unchecked)) return false;
          auto request = non_identity(std::move(unchecked));
          if (!request) return b.fail_data(request.error().message());
          out.kind = std::move(*request);
          return true;
        },
        [&](BufferSource& b) {
          d::HashCollectRequest r;
          if (!read_tagged_kind(b, kHash, "struct variant HashCollectRequest::ClientHash", "alg",
                                r.alg))
            return false;
          out.kind = r;
          return true;
        },
        [&](BufferSource& b) {
          d::EnvCollectRequest r;
          if (!read_tagged_kind(b, kEnv, "struct variant EnvCollectRequest::OsEnv", "path", r.path))
            return false;
          out.kind = std::move(r);
          return true;
        },
        [&](BufferSource& b) {
          d::CsrCollectRequest r;
          if (!read_tagged_kind(b, kCsr, "struct variant CsrCollectRequest::Pkcs10", "format",
                                r.format))
            return false;
          out.kind = r;
          return true;
        },
        [&](BufferSource& b) {
          json::JsonValue value;
          if (!b.read_json_value(value)) return false;
          out.kind = std::move(value);
          return true;
        });
  }
};

// An ordered chain of HTTP collect requests: one request object, or a non-empty list of the base
// request and its refinements.
template <>
struct JsonRead<t::HttpCollectRequest> {
  static bool read_buffered(BufferSource& src, t::HttpCollectRequest& out) {
    using K = BufferedValue::Kind;
    const BufferedValue& node = src.node();
    auto element = [&](const BufferedValue& value) -> Result<t::HttpCollectRequestUnchecked> {
      auto unchecked = read_json<t::HttpCollectRequestUnchecked>(value, src.by_reference());
      if (!unchecked) return fail(d::ModelError::Conversion, std::move(unchecked.error().message));
      return std::move(*unchecked);
    };
    if (node.kind() == K::map) {
      auto unchecked = element(node);
      if (!unchecked) return src.fail_data(unchecked.error().message());
      auto base = non_identity(std::move(*unchecked));
      if (!base) return src.fail_data(base.error().message());
      out = t::HttpCollectRequest{std::move(*base), {}};
      return true;
    }
    if (node.kind() != K::list) {
      return src.fail_invalid_type(
          "either a single HttpCollectRequest or a list of HttpCollectRequests");
    }
    const auto& items = node.list();
    if (items.empty()) return src.fail_data("Lists of HttpCollectRequest must be non-empty");
    auto first = element(items[0]);
    auto base = first ? non_identity(std::move(*first))
                      : Result<t::NonIdentityHttpCollectRequest>(std::unexpected(first.error()));
    if (!base)
      return src.fail_data("Failed to deserialize base request: " + base.error().message());
    out = t::HttpCollectRequest{std::move(*base), {}};
    for (size_t i = 1; i < items.size(); ++i) {
      auto next = element(items[i]);
      auto refinement = next ? identity(std::move(*next))
                             : Result<t::IdentityHttpCollectRequest>(std::unexpected(next.error()));
      if (!refinement) {
        return src.fail_data("Failed to deserialize refinement request: " +
                             refinement.error().message());
      }
      out.refinement_requests.push_back(std::move(*refinement));
    }
    return true;
  }

  template <class Source>
  static bool read(Source& src, t::HttpCollectRequest& out) {
    if constexpr (std::is_same_v<Source, BufferSource>) {
      return read_buffered(src, out);
    } else {
      return src.with_buffer([&](BufferSource& b) { return read_buffered(b, out); });
    }
  }
};

// --- Edge functions --------------------------------------------------------------------------

template <>
struct JsonRead<d::HttpBodyTemplate> {
  static constexpr VariantName names[] = {{"json", 0}, {"text", 1}};
  static constexpr VariantTable table{"internally tagged enum HttpBodyTemplate", names, 2};

  template <class Source>
  static bool read(Source& src, d::HttpBodyTemplate& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t v, BufferSource& body) {
      if (v == 0) {
        out.kind = d::HttpBodyTemplate::Kind::Json;
        return read_one_member(body, "struct variant HttpBodyTemplate::Json", "data", out.json);
      }
      out.kind = d::HttpBodyTemplate::Kind::UnicodeText;
      return read_one_member(body, "struct variant HttpBodyTemplate::UnicodeText", "data",
                             out.text);
    });
  }
};

template <>
struct JsonRecord<d::HttpRequestFunctionParts> {
  using P = d::HttpRequestFunctionParts;
  using Pairs = ConvertedList<TextMap, &to_key_value>;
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
struct JsonRecord<t::ResponseQueryUnchecked> {
  using Q = t::ResponseQueryUnchecked;
  static constexpr std::string_view expecting = "struct ResponseQueryUnchecked";
  static constexpr auto fields = std::make_tuple(
      required("fieldTemplate", &Q::field_template), optional("valueCollect", &Q::value_collect),
      optional("valueCollectMulti", &Q::value_collect_multi), optional("cacheWith", &Q::cache_with),
      optional("cacheDuration", &Q::cache_duration));
};

namespace directive_detail {
inline Result<t::ResponseQuery> to_response_query(t::ResponseQueryUnchecked q) {
  return t::ResponseQuery::try_from(std::move(q));
}
}  // namespace directive_detail

template <>
struct JsonRecord<d::CredentialFunction> {
  using C = d::CredentialFunction;
  static constexpr std::string_view expecting = "struct CredentialFunction";
  static constexpr auto fields =
      std::make_tuple(required("httpRequest", &C::http_request_parts),
                      required<ConvertedList<t::ResponseQueryUnchecked, &to_response_query>>(
                          "responseQuery", &C::response_query));
};

template <>
struct JsonRecord<d::EncodeFunction> {
  using E = d::EncodeFunction;
  static constexpr std::string_view expecting = "struct EncodeFunction";
  static constexpr auto fields = std::make_tuple(
      required("encoding", &E::encoding), required("input", &E::input),
      required("fieldTemplate", &E::field_template), required("cacheDuration", &E::cache_duration));
};

template <>
struct JsonRead<d::EdgeFunction> {
  static constexpr VariantName names[] = {{"credential", 0}, {"encode", 1}};
  static constexpr VariantTable table{"internally tagged enum EdgeFunction", names, 2};

  template <class Source>
  static bool read(Source& src, d::EdgeFunction& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t v, BufferSource& body) {
      if (v == 0) {
        return read_one_member(body, "struct variant EdgeFunction::Credential", "data",
                               out.function.emplace<d::CredentialFunction>());
      }
      return read_one_member(body, "struct variant EdgeFunction::Encode", "encodeArgs",
                             out.function.emplace<d::EncodeFunction>());
    });
  }
};

// --- The directive -----------------------------------------------------------------------------

template <>
struct JsonRecord<d::AgentProxyDirectiveServerWorkloadServiceEndpoint> {
  using E = d::AgentProxyDirectiveServerWorkloadServiceEndpoint;
  static constexpr std::string_view expecting =
      "struct AgentProxyDirectiveServerWorkloadServiceEndpoint";
  static constexpr auto fields = std::make_tuple(
      optional("applicationProtocol", &E::application_protocol),
      required("transportProtocol", &E::transport_protocol), required("host", &E::host),
      required("port", &E::port), null_as_default("tls", &E::tls),
      defaulted("tlsCertificateVerificationMode", &E::tls_certificate_verification_mode));
};

template <>
struct JsonRecord<d::AgentProxyDirectiveServerWorkload> {
  using W = d::AgentProxyDirectiveServerWorkload;
  static constexpr std::string_view expecting = "struct AgentProxyDirectiveServerWorkload";
  static constexpr auto fields = std::make_tuple(
      optional("id", &W::id), optional("name", &W::name),
      optional("eventTypePrefix", &W::event_type_prefix),
      optional("serviceEndpoint", &W::service_endpoint), required("action", &W::action),
      optional("filters", &W::filters), optional("collect", &W::collect));
};

template <>
struct JsonRecord<d::ClientWorkload> {
  static constexpr std::string_view expecting = "struct ClientWorkload";
  static constexpr auto fields = std::make_tuple(optional("id", &d::ClientWorkload::id),
                                                 optional("name", &d::ClientWorkload::name),
                                                 null_as_default("tls", &d::ClientWorkload::tls));
};

template <>
struct JsonRecord<d::ErrorMessage> {
  static constexpr std::string_view expecting = "struct ErrorMessage";
  static constexpr auto fields = std::make_tuple(required("message", &d::ErrorMessage::message),
                                                 required("severity", &d::ErrorMessage::severity));
};

template <>
struct JsonRecord<d::Agent> {
  static constexpr std::string_view expecting = "struct Agent";
  static constexpr auto fields = std::make_tuple(required("collect", &d::Agent::collect_requests));
};

template <>
struct JsonRecord<d::AgentProxyDirective> {
  using D = d::AgentProxyDirective;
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

}  // namespace kestro::json
