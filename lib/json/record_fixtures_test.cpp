// Conversions and renderings of the test records (record_fixtures.hpp).
#include "json/record_fixtures.hpp"

#include <fmt/format.h>

namespace kestro::json {

Result<fixtures::Header> header_from_map(TextMap map) {
  if (map.size() != 2)
    return fail(
        fmt::format("Filter has the wrong number of fields, expected 2, found {}", map.size()));
  auto action = map.find("action");
  if (action == map.end()) return fail("Header is missing 'action' field");
  fixtures::Header h;
  if (action->second == "replace") {
    h.action = fixtures::Action::replace;
  } else if (action->second == "delete") {
    h.action = fixtures::Action::remove;
  } else {
    return fail(fmt::format("Invalid inject action: '{}'", action->second));
  }
  map.erase(action);
  h.name = map.begin()->first;
  h.value = map.begin()->second;
  return h;
}

Result<fixtures::BodyFilter> body_filter_from(fixtures::BodyFilterUnchecked f) {
  if (f.action == fixtures::Action::remove && !f.path)
    return fail("BodyFilter requires a 'path' field to perform deletion");
  return fixtures::BodyFilter{std::move(f)};
}

namespace fixtures {
namespace {

template <class E>
void put_enum(JsonWriter& w, E e) {
  for (const VariantName& n : JsonEnum<E>::table.names) {
    if (n.variant == static_cast<uint32_t>(e)) {
      w.string(n.name);
      return;
    }
  }
}

void put_opt(JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

void put(JsonWriter& w, const Endpoint& e) {
  w.begin_object().key("applicationProtocol");
  put_opt(w, e.app);
  w.key("transportProtocol").string(e.transport).key("host").string(e.host);
  w.key("port").number(uint64_t{e.port}).key("tls").boolean(e.tls).key("mode");
  if (e.mode) {
    put_enum(w, *e.mode);
  } else {
    w.null();
  }
  w.end_object();
}

void put(JsonWriter& w, const Signature& s) {
  w.begin_object().key("version").string(s.aws.version);
  w.key("region").string(s.aws.region).key("expiry").number(s.aws.expiry).end_object();
}

void put(JsonWriter& w, const HttpCollect& h) {
  w.begin_array();
  put_enum(w, h.location);
  put_enum(w, h.format);
  w.string(h.path).end_array();
}

void put(JsonWriter& w, const Template& t) {
  w.begin_object().key(t.json ? "json" : "text").value(t.data).end_object();
}

void put(JsonWriter& w, const HttpInject& h) {
  w.begin_object().key("headers").begin_array();
  for (const Header& x : h.headers) {
    w.begin_array().string(x.name).string(x.value);
    put_enum(w, x.action);
    w.end_array();
  }
  w.end_array().key("body").begin_array();
  for (const BodyFilter& b : h.body) {
    w.begin_array();
    put_opt(w, b.f.value);
    put_enum(w, b.f.action);
    put_opt(w, b.f.path);
    w.end_array();
  }
  w.end_array().key("contentType");
  if (!h.content_type) {
    w.null();
  } else if (h.content_type->known) {
    put_enum(w, *h.content_type->known);
  } else {
    w.begin_object().key("other").string(h.content_type->other).end_object();
  }
  w.key("signature");
  if (h.signature) {
    put(w, *h.signature);
  } else {
    w.null();
  }
  w.end_object();
}

void put(JsonWriter& w, const Inject& i) {
  w.begin_object().key(i.protocol);
  if (i.payload.index() == 0) {
    put(w, std::get<0>(i.payload));
  } else {
    const UserPass& u = std::get<1>(i.payload);
    w.begin_object().key("username");
    put_opt(w, u.username);
    w.key("password").string(u.password).end_object();
  }
  w.end_object();
}

void put(JsonWriter& w, const Edge& e) {
  w.begin_object();
  if (!e.credential) {
    w.key("encode").string(e.input).end_object();
    return;
  }
  const Request& r = e.request;
  w.key("credential").begin_object().key("method");
  put_enum(w, r.method);
  w.key("host").string(r.host).key("port").number(uint64_t{r.port});
  w.key("timeout").number(r.timeout).key("filters");
  if (r.filters) {
    put(w, *r.filters);
  } else {
    w.null();
  }
  w.key("template");
  if (r.body_template) {
    put(w, *r.body_template);
  } else {
    w.null();
  }
  w.end_object().end_object();
}

void put(JsonWriter& w, const Collect& c) {
  w.begin_object();
  switch (c.kind.index()) {
    case 0:
      w.key("k8s").string(std::get<0>(c.kind).path);
      break;
    case 1:
      w.key("http");
      put(w, std::get<1>(c.kind));
      break;
    default:
      w.key("other").value(std::get<2>(c.kind));
  }
  w.end_object();
}

template <class T>
std::string render_with(const T& v) {
  std::string out;
  JsonWriter w(out, NumberForm::source_text);
  put(w, v);
  return out;
}

}  // namespace

std::string render(const Endpoint& e) { return render_with(e); }
std::string render(const Inject& i) { return render_with(i); }
std::string render(const Edge& e) { return render_with(e); }
std::string render(const Collect& c) { return render_with(c); }
std::string render(const HttpInject& h) { return render_with(h); }
std::string render(const HttpCollect& h) { return render_with(h); }
std::string render(const Template& t) { return render_with(t); }
std::string render(const Signature& s) { return render_with(s); }

std::string render(const Doc& d) {
  std::string out;
  JsonWriter w(out, NumberForm::source_text);
  w.begin_object().key("version").string(d.version).key("id").string(d.id);
  w.key("resourceSetId");
  put_opt(w, d.resource_set_id);
  w.key("endpoint");
  put(w, d.endpoint);
  w.key("inject");
  if (d.inject) {
    put(w, *d.inject);
  } else {
    w.null();
  }
  w.key("agent");
  if (d.agent) {
    w.begin_array();
    for (const Collect& c : d.agent->collect) put(w, c);
    w.end_array();
  } else {
    w.null();
  }
  w.key("edgeFunctions");
  if (d.edges) {
    w.begin_array();
    for (const Edge& e : *d.edges) put(w, e);
    w.end_array();
  } else {
    w.null();
  }
  w.key("severity");
  if (d.severity) {
    put_enum(w, *d.severity);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace fixtures
}  // namespace kestro::json
