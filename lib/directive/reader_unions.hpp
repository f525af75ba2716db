#pragma once
// The directive's unions on the json record framework: externally tagged (signature, inject
// protocol), internally tagged (collect kinds, body templates, edge functions) and untagged
// (content type, collect requests), with the HTTP collect chain.

#include <optional>
#include <string_view>
#include <type_traits>

#include "directive/error.hpp"
#include "directive/model.hpp"
#include "directive/reader_records.hpp"
#include "json/buffered.hpp"
#include "json/record.hpp"

namespace kestro {

template <>
struct json::JsonRead<types::SignatureKind> {
  static constexpr VariantName names[] = {{"aws", 0}};
  static constexpr VariantShape shapes[] = {VariantShape::struct_variant};
  static constexpr VariantTable table{"enum SignatureKind", names, 1, shapes};

  template <class Source>
  static bool read(Source& src, types::SignatureKind& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t, auto& payload) {
      return JsonRead<types::SignatureKind::Aws>::read(payload, out.aws);
    });
  }
};

// A signature has no blank value to read into: the optional is filled only once it is read.
template <>
struct json::JsonRead<std::optional<types::SignatureKind>> {
  template <class Source>
  static bool read(Source& src, std::optional<types::SignatureKind>& out) {
    bool is_null = false;
    if (!src.read_null(is_null)) return false;
    out.reset();
    if (is_null) return true;
    auto blank = types::ResolvableValue::from("");
    types::SignatureKind signature{{types::AwsSignatureVersion::V4, {}, {}, blank, blank, blank}};
    if (!JsonRead<types::SignatureKind>::read(src, signature)) return false;
    out = std::move(signature);
    return true;
  }
};

// The content type: one of the two known names (string or single-key object), else any string.
template <>
struct json::JsonRead<types::HttpContentType> {
  static constexpr VariantName names[] = {{"application/json", 0},
                                          {"application/x-www-form-urlencoded", 1}};
  static constexpr VariantTable table{"enum HttpContentType", names, 2};

  template <class Source>
  static bool read(Source& src, types::HttpContentType& out) {
    return read_untagged(
        src, "HttpContentType",
        [&](BufferSource& b) {
          size_t variant = 0;
          if (!b.read_variant(table, variant, [](size_t, auto&) { return false; })) return false;
          out = types::HttpContentType{variant == 0
                                           ? types::HttpContentType::Kind::Json
                                           : types::HttpContentType::Kind::XWwwFormUrlencoded,
                                       {}};
          return true;
        },
        [&](BufferSource& b) {
          std::string_view text;
          if (!b.read_string(text)) return false;
          out = types::HttpContentType::from_text(std::string(text));
          return true;
        });
  }
};
template <>
struct json::JsonRead<directive::AgentProxyDirectiveFiltersInject> {
  using P = directive::AgentProxyDirectiveFiltersInject::Protocol;
  static constexpr VariantName names[] = {{"http", 0},          {"postgres", 1}, {"redshift", 2},
                                          {"mysql", 3},         {"redis", 4},    {"snowflake", 5},
                                          {"oracleDatabase", 6}};
  static constexpr VariantShape shapes[] = {
      VariantShape::newtype, VariantShape::newtype, VariantShape::newtype, VariantShape::newtype,
      VariantShape::newtype, VariantShape::newtype, VariantShape::newtype};
  static constexpr VariantTable table{"enum AgentProxyDirectiveFiltersInject", names, 7, shapes};

  template <class Source>
  static bool read(Source& src, directive::AgentProxyDirectiveFiltersInject& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t v, auto& payload) {
      out.protocol = static_cast<P>(v);
      if (out.protocol == P::Http || out.protocol == P::Snowflake) {
        return JsonRead<directive::AgentProxyDirectiveFiltersInjectHTTP>::read(
            payload, out.content.emplace<directive::AgentProxyDirectiveFiltersInjectHTTP>());
      }
      return JsonRead<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>::read(
          payload,
          out.content.emplace<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>());
    });
  }
};
namespace directive::reading {

// The body of a tagged collect kind: a record with its one member.
template <class Member>
struct OneMember {
  Member value{};
};

template <class Member, class Source>
bool read_one_member(Source& src, std::string_view expecting, std::string_view key, Member& out) {
  OneMember<Member> body;
  if (!json::read_record_with(
          src, expecting, std::make_tuple(json::required(key, &OneMember<Member>::value)), body))
    return false;
  out = std::move(body.value);
  return true;
}

// The tag of a buffered value when it names another kind for certain (a text other than the
// kind's name), so that reading it as this kind would fail at once.
std::optional<std::string_view> other_kind_tag(const json::BufferedValue& node,
                                               std::string_view name);

// A union tagged by `type` with one variant whose body has one member `key`.
template <class Member, class Source>
bool read_tagged_kind(Source& src, const json::VariantTable& table, std::string_view body_expecting,
                      std::string_view key, Member& out) {
  if constexpr (std::is_same_v<Source, json::BufferSource>) {
    if (auto tag = other_kind_tag(src.node(), table.names[0].name))
      return src.fail_data(src.failure_dropped() ? std::string()
                                                 : json::unknown_variant_message(*tag, table));
  }
  size_t variant = 0;
  return json::read_internally_tagged(src, table, variant, [&](size_t, json::BufferSource& body) {
    return directive::reading::read_one_member(body, body_expecting, key, out);
  });
}

}  // namespace directive::reading

// The four tagged collect kinds, each also readable on its own.
#define KESTRO_TAGGED_KIND(Type, Name, Union, Body, Key, Member)                                 \
  template <>                                                                                    \
  struct json::JsonRead<Type> {                                                                  \
    static constexpr json::VariantName names[] = {{Name, 0}};                                    \
    static constexpr json::VariantTable table{"internally tagged enum " Union, names, 1};        \
    template <class Source>                                                                      \
    static bool read(Source& src, Type& out) {                                                   \
      return directive::reading::read_tagged_kind(src, table, "struct variant " Union Body, Key, \
                                                  out.Member);                                   \
    }                                                                                            \
  }

KESTRO_TAGGED_KIND(directive::K8sCollectRequest, "k8s.configmap", "K8sCollectRequest",
                   "::ConfigMap", "path", path);
KESTRO_TAGGED_KIND(directive::HashCollectRequest, "client.executable.hash", "HashCollectRequest",
                   "::ClientHash", "alg", alg);
KESTRO_TAGGED_KIND(directive::EnvCollectRequest, "os.environment", "EnvCollectRequest", "::OsEnv",
                   "path", path);
KESTRO_TAGGED_KIND(directive::CsrCollectRequest, "pkcs10", "CsrCollectRequest", "::Pkcs10",
                   "format", format);

#undef KESTRO_TAGGED_KIND

template <>
struct json::JsonRead<directive::CollectRequest> {
  template <class Source>
  static bool read(Source& src, directive::CollectRequest& out) {
    // The last alternative, the generic value, takes whatever the others do not.
    return read_untagged_else_value(
        src, [&](JsonValue&& value) { out.kind = std::move(value); },
        [&](BufferSource& b) {
          directive::K8sCollectRequest r;
          if (!JsonRead<directive::K8sCollectRequest>::read(b, r)) return false;
          out.kind = std::move(r);
          return true;
        },
        [&](BufferSource& b) {
          types::HttpCollectRequestUnchecked unchecked{};
          if (!JsonRead<types::HttpCollectRequestUnchecked>::read(b, unchecked)) return false;
          auto request = directive::reading::non_identity(std::move(unchecked));
          if (!request) return b.fail_data(request.error().message());
          out.kind = std::move(*request);
          return true;
        },
        [&](BufferSource& b) {
          directive::HashCollectRequest r;
          if (!JsonRead<directive::HashCollectRequest>::read(b, r)) return false;
          out.kind = r;
          return true;
        },
        [&](BufferSource& b) {
          directive::EnvCollectRequest r;
          if (!JsonRead<directive::EnvCollectRequest>::read(b, r)) return false;
          out.kind = std::move(r);
          return true;
        },
        [&](BufferSource& b) {
          directive::CsrCollectRequest r;
          if (!JsonRead<directive::CsrCollectRequest>::read(b, r)) return false;
          out.kind = r;
          return true;
        });
  }
};

// An ordered chain of HTTP collect requests: one request object, or a non-empty list of the base
// request and its refinements.
template <>
struct json::JsonRead<types::HttpCollectRequest> {
  static bool read_buffered(BufferSource& src, types::HttpCollectRequest& out) {
    using K = BufferedValue::Kind;
    const BufferedValue& node = src.node();
    auto element = [&](const BufferedValue& value) -> Result<types::HttpCollectRequestUnchecked> {
      auto unchecked = read_json<types::HttpCollectRequestUnchecked>(value, src.by_reference());
      if (!unchecked) return fail(directive::ModelError::Conversion, unchecked.error().message());
      return std::move(*unchecked);
    };
    if (node.kind() == K::map) {
      auto unchecked = element(node);
      if (!unchecked) return src.fail_data(unchecked.error().message());
      auto base = directive::reading::non_identity(std::move(*unchecked));
      if (!base) return src.fail_data(base.error().message());
      out = types::HttpCollectRequest{std::move(*base), {}};
      return true;
    }
    if (node.kind() != K::list) {
      return src.fail_invalid_type(
          "either a single HttpCollectRequest or a list of HttpCollectRequests");
    }
    const auto& items = node.list();
    if (items.empty()) return src.fail_data("Lists of HttpCollectRequest must be non-empty");
    auto first = element(items[0]);
    auto base = first ? directive::reading::non_identity(std::move(*first))
                      : Result<types::NonIdentityHttpCollectRequest>(pass_error(first));
    if (!base)
      return src.fail_data("Failed to deserialize base request: " + base.error().message());
    out = types::HttpCollectRequest{std::move(*base), {}};
    for (size_t i = 1; i < items.size(); ++i) {
      auto next = element(items[i]);
      auto refinement = next ? directive::reading::identity(std::move(*next))
                             : Result<types::IdentityHttpCollectRequest>(pass_error(next));
      if (!refinement) {
        return src.fail_data("Failed to deserialize refinement request: " +
                             refinement.error().message());
      }
      out.refinement_requests.push_back(std::move(*refinement));
    }
    return true;
  }

  template <class Source>
  static bool read(Source& src, types::HttpCollectRequest& out) {
    if constexpr (std::is_same_v<Source, BufferSource>) {
      return read_buffered(src, out);
    } else {
      return src.with_buffer([&](BufferSource& b) { return read_buffered(b, out); });
    }
  }
};

// --- Edge functions --------------------------------------------------------------------------

template <>
struct json::JsonRead<directive::HttpBodyTemplate> {
  static constexpr VariantName names[] = {{"json", 0}, {"text", 1}};
  static constexpr VariantTable table{"internally tagged enum HttpBodyTemplate", names, 2};

  template <class Source>
  static bool read(Source& src, directive::HttpBodyTemplate& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t v, BufferSource& body) {
      if (v == 0) {
        out.kind = directive::HttpBodyTemplate::Kind::Json;
        return directive::reading::read_one_member(body, "struct variant HttpBodyTemplate::Json",
                                                   "data", out.json);
      }
      out.kind = directive::HttpBodyTemplate::Kind::UnicodeText;
      return directive::reading::read_one_member(
          body, "struct variant HttpBodyTemplate::UnicodeText", "data", out.text);
    });
  }
};
template <>
struct json::JsonRead<directive::EdgeFunction> {
  static constexpr VariantName names[] = {{"credential", 0}, {"encode", 1}};
  static constexpr VariantTable table{"internally tagged enum EdgeFunction", names, 2};

  template <class Source>
  static bool read(Source& src, directive::EdgeFunction& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t v, BufferSource& body) {
      if (v == 0) {
        return directive::reading::read_one_member(
            body, "struct variant EdgeFunction::Credential", "data",
            out.function.emplace<directive::CredentialFunction>());
      }
      return directive::reading::read_one_member(body, "struct variant EdgeFunction::Encode",
                                                 "encodeArgs",
                                                 out.function.emplace<directive::EncodeFunction>());
    });
  }
};

}  // namespace kestro
