#pragma once
// Records of the framework tests: a small document schema with the shapes the readers must
// support (nullable and defaulted fields, converted lists, enumerations with two names per
// variant, externally, internally tagged and untagged unions, records read from buffers), and a
// compact rendering of each so that test expectations are plain JSON text.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace kestro::json::fixtures {

enum class Mode { full, none };
enum class Severity { info, warning, error };
enum class Method { get, post, put };
enum class Action { replace, remove };
enum class Location { header, body };
enum class Format { text, json };
enum class KnownType { json, form };

struct Endpoint {
  std::optional<std::string> app;
  std::string transport;
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::optional<Mode> mode;
};

struct Header {
  std::string name;
  std::string value;
  Action action = Action::replace;
};

struct BodyFilterUnchecked {
  std::optional<std::string> value;
  Action action = Action::replace;
  std::optional<std::string> path;
};

struct BodyFilter {
  BodyFilterUnchecked f;
};

struct Aws {
  std::string version;
  std::string region;
  uint64_t expiry = 0;
};

struct Signature {
  Aws aws;
};

struct ContentType {
  std::optional<KnownType> known;
  std::string other;
};

struct HttpInject {
  std::vector<Header> headers;
  std::vector<BodyFilter> body;
  std::optional<ContentType> content_type;
  std::optional<Signature> signature;
};

struct UserPass {
  std::optional<std::string> username;
  std::string password;
};

struct Inject {
  std::string protocol;
  std::variant<HttpInject, UserPass> payload;
};

struct Template {
  bool json = true;
  JsonValue data;
};

struct Request {
  Method method = Method::get;
  std::string host;
  uint16_t port = 0;
  uint64_t timeout = 30;
  std::optional<HttpInject> filters;
  std::optional<Template> body_template;
};

struct Edge {
  bool credential = true;
  Request request;
  std::string input;
};

struct K8s {
  std::string path;
};

struct HttpCollect {
  Location location = Location::header;
  Format format = Format::text;
  std::string path;
};

struct Collect {
  std::variant<K8s, HttpCollect, JsonValue> kind;
};

struct Agent {
  std::vector<Collect> collect;
};

struct Doc {
  std::string version;
  std::string id;
  std::optional<std::string> resource_set_id;
  Endpoint endpoint;
  std::optional<Inject> inject;
  std::optional<Agent> agent;
  std::optional<std::vector<Edge>> edges;
  std::optional<Severity> severity;
};

// Renders a fixture value as compact JSON (records as objects in declaration order).
std::string render(const Doc& d);
std::string render(const Endpoint& e);
std::string render(const Inject& i);
std::string render(const Edge& e);
std::string render(const Collect& c);
std::string render(const HttpInject& h);
std::string render(const HttpCollect& h);
std::string render(const Template& t);
std::string render(const Signature& s);

}  // namespace kestro::json::fixtures

namespace kestro::json {

template <>
struct JsonEnum<fixtures::Mode> {
  static constexpr VariantName names[] = {{"fullVerification", 0}, {"noVerification", 1}};
  static constexpr VariantTable table{"enum Mode", names, 2};
};
template <>
struct JsonEnum<fixtures::Severity> {
  static constexpr VariantName names[] = {{"Info", 0},    {"info", 0},  {"Warning", 1},
                                          {"warning", 1}, {"Error", 2}, {"error", 2}};
  static constexpr VariantTable table{"enum Severity", names, 3};
};
template <>
struct JsonEnum<fixtures::Method> {
  static constexpr VariantName names[] = {{"GET", 0}, {"POST", 1}, {"PUT", 2}};
  static constexpr VariantTable table{"enum Method", names, 3};
};
template <>
struct JsonEnum<fixtures::Action> {
  static constexpr VariantName names[] = {{"replace", 0}, {"delete", 1}};
  static constexpr VariantTable table{"enum Action", names, 2};
};
template <>
struct JsonEnum<fixtures::Location> {
  static constexpr VariantName names[] = {{"http.header", 0}, {"http.body", 1}};
  static constexpr VariantTable table{"enum Location", names, 2};
};
template <>
struct JsonEnum<fixtures::Format> {
  static constexpr VariantName names[] = {{"text", 0}, {"json", 1}};
  static constexpr VariantTable table{"enum Format", names, 2};
};
template <>
struct JsonEnum<fixtures::KnownType> {
  static constexpr VariantName names[] = {{"application/json", 0},
                                          {"application/x-www-form-urlencoded", 1}};
  static constexpr VariantTable table{"enum KnownType", names, 2};
};

template <>
struct JsonRecord<fixtures::Endpoint> {
  using T = fixtures::Endpoint;
  static constexpr std::string_view expecting = "struct Endpoint";
  static constexpr auto fields = std::make_tuple(
      optional("applicationProtocol", &T::app), required("transportProtocol", &T::transport),
      required("host", &T::host), required("port", &T::port), null_as_default("tls", &T::tls),
      optional("mode", &T::mode));
};

Result<fixtures::Header> header_from_map(TextMap map);
template <>
struct JsonRead<fixtures::Header> : Converted<TextMap, header_from_map> {};

template <>
struct JsonRecord<fixtures::BodyFilterUnchecked> {
  using T = fixtures::BodyFilterUnchecked;
  static constexpr std::string_view expecting = "struct BodyFilterUnchecked";
  static constexpr auto fields = std::make_tuple(
      optional("value", &T::value), required("action", &T::action), optional("path", &T::path));
};

Result<fixtures::BodyFilter> body_filter_from(fixtures::BodyFilterUnchecked f);
template <>
struct JsonRead<fixtures::BodyFilter> : Converted<fixtures::BodyFilterUnchecked, body_filter_from> {
};

template <>
struct JsonRecord<fixtures::Aws> {
  using T = fixtures::Aws;
  static constexpr std::string_view expecting = "struct variant Signature::Aws";
  static constexpr auto fields =
      std::make_tuple(required("version", &T::version), required("region", &T::region),
                      required("expiry", &T::expiry));
};

template <>
struct JsonRead<fixtures::Signature> {
  static constexpr VariantName names[] = {{"aws", 0}};
  static constexpr VariantShape shapes[] = {VariantShape::struct_variant};
  static constexpr VariantTable table{"enum Signature", names, 1, shapes};
  template <class Source>
  static bool read(Source& src, fixtures::Signature& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t, auto& payload) {
      return JsonRead<fixtures::Aws>::read(payload, out.aws);
    });
  }
};

template <>
struct JsonRead<fixtures::ContentType> {
  template <class Source>
  static bool read(Source& src, fixtures::ContentType& out) {
    return read_untagged(
        src, "ContentType",
        [&](BufferSource& b) {
          return JsonRead<std::optional<fixtures::KnownType>>::read(b, out.known) && out.known;
        },
        [&](BufferSource& b) {
          out.known.reset();
          return JsonRead<std::string>::read(b, out.other);
        });
  }
};

template <>
struct JsonRecord<fixtures::HttpInject> {
  using T = fixtures::HttpInject;
  static constexpr std::string_view expecting = "struct HttpInject";
  static constexpr auto fields = std::make_tuple(
      defaulted("headers", &T::headers), defaulted("body", &T::body),
      optional("contentType", &T::content_type), optional("signature", &T::signature));
};

template <>
struct JsonRecord<fixtures::UserPass> {
  using T = fixtures::UserPass;
  static constexpr std::string_view expecting = "struct UserPass";
  static constexpr auto fields =
      std::make_tuple(optional("username", &T::username), required("password", &T::password));
};

template <>
struct JsonRead<fixtures::Inject> {
  static constexpr VariantName names[] = {{"http", 0}, {"postgres", 1}};
  static constexpr VariantShape shapes[] = {VariantShape::newtype, VariantShape::newtype};
  static constexpr VariantTable table{"enum Inject", names, 2, shapes};
  template <class Source>
  static bool read(Source& src, fixtures::Inject& out) {
    size_t variant = 0;
    return read_externally_tagged(src, table, variant, [&](size_t v, auto& payload) {
      out.protocol = names[v].name;
      if (v == 0) return JsonRead<fixtures::HttpInject>::read(payload, out.payload.emplace<0>());
      return JsonRead<fixtures::UserPass>::read(payload, out.payload.emplace<1>());
    });
  }
};

struct TemplateJson {
  JsonValue data;
};
struct TemplateText {
  std::string data;
};
template <>
struct JsonRecord<TemplateJson> {
  static constexpr std::string_view expecting = "struct variant Template::Json";
  static constexpr auto fields = std::make_tuple(required("data", &TemplateJson::data));
};
template <>
struct JsonRecord<TemplateText> {
  static constexpr std::string_view expecting = "struct variant Template::Text";
  static constexpr auto fields = std::make_tuple(required("data", &TemplateText::data));
};

template <>
struct JsonRead<fixtures::Template> {
  static constexpr VariantName names[] = {{"json", 0}, {"text", 1}};
  static constexpr VariantTable table{"internally tagged enum Template", names, 2};
  template <class Source>
  static bool read(Source& src, fixtures::Template& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t v, BufferSource& body) {
      out.json = v == 0;
      if (v == 0) {
        TemplateJson t;
        if (!JsonRead<TemplateJson>::read(body, t)) return false;
        out.data = std::move(t.data);
        return true;
      }
      TemplateText t;
      if (!JsonRead<TemplateText>::read(body, t)) return false;
      out.data = JsonValue(std::move(t.data));
      return true;
    });
  }
};

template <>
struct JsonRecord<fixtures::Request> {
  using T = fixtures::Request;
  static constexpr std::string_view expecting = "struct Request";
  static constexpr auto fields = std::make_tuple(
      required("method", &T::method), required("host", &T::host), required("port", &T::port),
      defaulted("timeout", &T::timeout), optional("httpInjectFilters", &T::filters),
      optional("template", &T::body_template));
};

struct EdgeCredential {
  fixtures::Request data;
};
struct EdgeEncode {
  std::string input;
};
template <>
struct JsonRecord<EdgeCredential> {
  static constexpr std::string_view expecting = "struct variant Edge::Credential";
  static constexpr auto fields = std::make_tuple(required("data", &EdgeCredential::data));
};
template <>
struct JsonRecord<EdgeEncode> {
  static constexpr std::string_view expecting = "struct variant Edge::Encode";
  static constexpr auto fields = std::make_tuple(required("input", &EdgeEncode::input));
};

template <>
struct JsonRead<fixtures::Edge> {
  static constexpr VariantName names[] = {{"credential", 0}, {"encode", 1}};
  static constexpr VariantTable table{"internally tagged enum Edge", names, 2};
  template <class Source>
  static bool read(Source& src, fixtures::Edge& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t v, BufferSource& body) {
      out.credential = v == 0;
      if (v == 0) {
        EdgeCredential c;
        if (!JsonRead<EdgeCredential>::read(body, c)) return false;
        out.request = std::move(c.data);
        return true;
      }
      EdgeEncode e;
      if (!JsonRead<EdgeEncode>::read(body, e)) return false;
      out.input = std::move(e.input);
      return true;
    });
  }
};

struct K8sConfigMap {
  std::string path;
};
template <>
struct JsonRecord<K8sConfigMap> {
  static constexpr std::string_view expecting = "struct variant K8s::ConfigMap";
  static constexpr auto fields = std::make_tuple(required("path", &K8sConfigMap::path));
};
template <>
struct JsonRead<fixtures::K8s> {
  static constexpr VariantName names[] = {{"k8s.configmap", 0}};
  static constexpr VariantTable table{"internally tagged enum K8s", names, 1};
  template <class Source>
  static bool read(Source& src, fixtures::K8s& out) {
    size_t variant = 0;
    return read_internally_tagged(src, table, variant, [&](size_t, BufferSource& body) {
      K8sConfigMap c;
      if (!JsonRead<K8sConfigMap>::read(body, c)) return false;
      out.path = std::move(c.path);
      return true;
    });
  }
};

template <>
struct JsonRecord<fixtures::HttpCollect> {
  using T = fixtures::HttpCollect;
  static constexpr std::string_view expecting = "struct HttpCollect";
  static constexpr auto fields = std::make_tuple(
      required("type", &T::location), required("format", &T::format), required("path", &T::path));
};

template <>
struct JsonRead<fixtures::Collect> {
  template <class Source>
  static bool read(Source& src, fixtures::Collect& out) {
    return read_untagged(
        src, "Collect",
        [&](BufferSource& b) { return JsonRead<fixtures::K8s>::read(b, out.kind.emplace<0>()); },
        [&](BufferSource& b) {
          return JsonRead<fixtures::HttpCollect>::read(b, out.kind.emplace<1>());
        },
        [&](BufferSource& b) { return JsonRead<JsonValue>::read(b, out.kind.emplace<2>()); });
  }
};

template <>
struct JsonRecord<fixtures::Agent> {
  static constexpr std::string_view expecting = "struct Agent";
  static constexpr auto fields = std::make_tuple(required("collect", &fixtures::Agent::collect));
};

template <>
struct JsonRecord<fixtures::Doc> {
  using T = fixtures::Doc;
  static constexpr std::string_view expecting = "struct Doc";
  static constexpr auto fields = std::make_tuple(
      required("version", &T::version), required("id", &T::id),
      optional("resourceSetId", &T::resource_set_id), required("endpoint", &T::endpoint),
      optional("inject", &T::inject), optional("agent", &T::agent),
      optional("edgeFunctions", &T::edges), optional("severity", &T::severity));
};

}  // namespace kestro::json
