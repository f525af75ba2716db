#include "demo_tenant/demo_tenant.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "control_plane/fake_control_plane.hpp"
#include "control_plane/fake_upstream_proxy.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "json/writer.hpp"
#include "loopback_server.hpp"
#include "oidc/oidc_stub.hpp"
#include "test_ca.hpp"

namespace kestro::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

enum class DemoTenantError { Directives = 1 };
constexpr std::string_view error_domain(DemoTenantError) { return "demo_tenant"; }

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr long kCertificateSeconds = 24 * 3600;
constexpr std::string_view kCacheControl = "max-age=300";

Error directives_error(std::string message) {
  return Error(DemoTenantError::Directives, "directive file: " + std::move(message));
}

const json::JsonValue* member(const json::JsonObject& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

Result<std::string> string_member(const json::JsonObject& object, std::string_view name) {
  const json::JsonValue* value = member(object, name);
  if (!value || !value->as_string())
    return std::unexpected(directives_error(fmt::format("\"{}\" must be a string", name)));
  return std::string(*value->as_string());
}

// Appends lines to a file, one writer at a time.
class LineLog {
 public:
  explicit LineLog(std::filesystem::path path) : path_(std::move(path)) {
    std::ofstream(path_, std::ios::trunc).flush();
  }
  void append(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::ofstream out(path_, std::ios::app);
    out << line << '\n';
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

// Copies bytes one way until either side fails or closes.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) co_return;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer, n), kAwait);
    (void)written;
    if (wec) co_return;
  }
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

Result<DemoDirectives> parse_demo_directives(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) return std::unexpected(Error::with_context("directive file", value.error()));
  const json::JsonObject* root = value->as_object();
  if (!root) return std::unexpected(directives_error("the text must be an object"));
  DemoDirectives out;
  auto tenant = string_member(*root, "tenant");
  if (!tenant) return pass_error(tenant);
  auto stack = string_member(*root, "stack_domain");
  if (!stack) return pass_error(stack);
  out.tenant = *tenant;
  out.stack_domain = *stack;
  const json::JsonValue* credentials = member(*root, "credentials");
  if (credentials) {
    if (!credentials->as_object())
      return std::unexpected(directives_error("\"credentials\" must be an object"));
    for (const auto& [name, v] : *credentials->as_object()) {
      if (!v.as_string())
        return std::unexpected(
            directives_error(fmt::format("credential \"{}\" must be a string", name)));
      out.credentials[name] = *v.as_string();
    }
  }
  if (const json::JsonValue* posture = member(*root, "posture")) {
    if (!posture->as_object())
      return std::unexpected(directives_error("\"posture\" must be an object of host names"));
    for (const auto& [host, conditions] : *posture->as_object()) {
      if (!conditions.as_object())
        return std::unexpected(
            directives_error(fmt::format("the posture of \"{}\" must be an object", host)));
      auto& list = out.posture[std::string(host)];
      for (const auto& [side, pointers] : *conditions.as_object()) {
        if ((side != "agent" && side != "workload") || !pointers.as_object())
          return std::unexpected(directives_error(fmt::format(
              "the posture of \"{}\" holds only \"agent\" and \"workload\" objects", host)));
        for (const auto& [pointer, expected] : *pointers.as_object()) {
          if (!expected.as_string())
            return std::unexpected(directives_error(
                fmt::format("posture condition \"{}\" of \"{}\" must be a string", pointer, host)));
          list.push_back(PostureCondition{side == "workload", std::string(pointer),
                                          std::string(*expected.as_string())});
        }
      }
    }
  }
  const json::JsonValue* directives = member(*root, "directives");
  if (!directives || !directives->as_object()) {
    return std::unexpected(directives_error("\"directives\" must be an object of host names"));
  }
  for (const auto& [host, d] : *directives->as_object()) {
    if (!d.as_object())
      return std::unexpected(
          directives_error(fmt::format("the directive of \"{}\" must be an object", host)));
    out.directives[host] = json::to_compact_json(d, json::NumberForm::source_text);
  }
  return out;
}

std::optional<std::string> directive_for_request(const DemoDirectives& directives,
                                                 std::string_view client_request) {
  auto value = json::parse_json_value(client_request);
  if (!value) return std::nullopt;
  const json::JsonValue* host = value->pointer("/network/targetHost");
  if (!host || !host->as_string()) return std::nullopt;
  auto it = directives.directives.find(std::string(*host->as_string()));
  if (it == directives.directives.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> target_host_of(std::string_view client_request) {
  auto value = json::parse_json_value(client_request);
  if (!value) return std::nullopt;
  const json::JsonValue* host = value->pointer("/network/targetHost");
  if (!host || !host->as_string()) return std::nullopt;
  return std::string(*host->as_string());
}

namespace {

// Whether the pointer's remaining segments reach `expected` from `value` ("*": any element).
bool reaches(const json::JsonValue& value, std::string_view rest, std::string_view expected) {
  if (rest.empty()) return value.as_string() && *value.as_string() == expected;
  rest.remove_prefix(1);  // the '/'
  size_t end = rest.find('/');
  std::string_view segment = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const json::JsonObject* object = value.as_object()) {
    auto it = object->find(segment);
    return it != object->end() && reaches(it->second, after, expected);
  }
  if (const json::JsonArray* array = value.as_array()) {
    for (size_t i = 0; i < array->size(); ++i) {
      if ((segment == "*" || segment == std::to_string(i)) && reaches((*array)[i], after, expected))
        return true;
    }
  }
  return false;
}

void redact(json::JsonValue& value, bool in_sts_headers) {
  if (json::JsonObject* object = value.as_object()) {
    for (auto& [name, member] : *object) {
      if (name == "identityToken" || (in_sts_headers && member.as_string())) {
        member = json::JsonValue("<redacted>");
      } else {
        redact(member, name == "headers");
      }
    }
  } else if (json::JsonArray* array = value.as_array()) {
    for (size_t i = 0; i < array->size(); ++i) redact((*array)[i], false);
  }
}

}  // namespace

std::optional<std::string> posture_failure(const DemoDirectives& directives, std::string_view host,
                                           std::string_view agent_assessment,
                                           std::string_view workload_assessment) {
  auto it = directives.posture.find(std::string(host));
  if (it == directives.posture.end()) return std::nullopt;
  auto agent = json::parse_json_value(agent_assessment);
  auto workload = json::parse_json_value(workload_assessment);
  for (const PostureCondition& condition : it->second) {
    const auto& parsed = condition.workload ? workload : agent;
    if (!parsed || !reaches(*parsed, condition.pointer, condition.equals)) {
      return fmt::format("{} {} is not \"{}\"", condition.workload ? "workload" : "agent",
                         condition.pointer, condition.equals);
    }
  }
  return std::nullopt;
}

std::string redacted_assessment(std::string_view text) {
  auto value = json::parse_json_value(text);
  if (!value) return "<unreadable>";
  if (const json::JsonObject* object = value->as_object(); object && object->size() == 1) {
    auto inner = object->find("agent_assessment");
    if (inner != object->end() && inner->second.as_string()) {
      auto unwrapped = json::parse_json_value(*inner->second.as_string());
      if (!unwrapped) return "<unreadable>";
      value = std::move(unwrapped);
    }
  }
  redact(*value, false);
  return json::to_compact_json(*value, json::NumberForm::source_text);
}

Result<std::string> credentials_for_request(const DemoDirectives& directives,
                                            std::string_view credentials_request) {
  auto value = json::parse_json_value(credentials_request);
  if (!value) return pass_error(value);
  const json::JsonValue* names = value->pointer("/credentials");
  if (!names || !names->as_array()) {
    return std::unexpected(
        Error(DemoTenantError::Directives, "credentials request without a list of names"));
  }
  json::JsonArray answered;
  for (const json::JsonValue& name : *names->as_array()) {
    if (!name.as_string())
      return std::unexpected(Error(DemoTenantError::Directives, "credential name is not a string"));
    std::string_view key = *name.as_string();
    if (key.starts_with('$')) key.remove_prefix(1);
    auto it = directives.credentials.find(std::string(key));
    if (it == directives.credentials.end()) {
      return std::unexpected(
          Error(DemoTenantError::Directives, fmt::format("no credential named \"{}\"", key)));
    }
    json::JsonObject entry;
    entry.emplace("name", *name.as_string());
    entry.emplace("value", it->second);
    answered.emplace_back(std::move(entry));
  }
  json::JsonObject reply;
  reply.emplace("version", "1.0.0");
  reply.emplace("credentials", std::move(answered));
  return json::to_compact_json(json::JsonValue(std::move(reply)), json::NumberForm::standard);
}

struct DemoTenant::Impl {
  DemoTenantOptions options;
  std::string stack;
  std::string tenant;
  TestCa web_ca{"Kestro Demo Web Root CA"};
  TestCa tenant_ca{"Kestro Demo Tenant Root CA"};
  std::filesystem::path web_ca_file;
  std::filesystem::path tenant_ca_file;
  LineLog upstream_log;
  LineLog events_log;
  LineLog tenant_log;
  std::unique_ptr<FakeControlPlane> control_plane;
  std::unique_ptr<OidcStub> oidc;
  std::unique_ptr<LoopbackServer> web;
  std::vector<std::unique_ptr<LoopbackServer>> upstreams;
  std::list<std::string> echo_names;  // stable addresses for the echo handlers
  std::map<std::string, uint16_t> routes;
  std::unique_ptr<FakeUpstreamProxy> router;

  explicit Impl(DemoTenantOptions o)
      : options(std::move(o)),
        stack(options.directives.stack_domain),
        tenant(options.directives.tenant),
        upstream_log(options.state_dir / "upstreams.log"),
        events_log(options.state_dir / "events.log"),
        tenant_log(options.state_dir / "tenant.log") {}

  std::string host(std::string_view service) const {
    return fmt::format("{}.{}.{}", tenant, service, stack);
  }
  // What the root-CA download addresses: the tenant under the stack domain's parent.
  std::string root_ca_host() const {
    size_t dot = stack.find('.');
    return tenant + "." + (dot == std::string::npos ? std::string() : stack.substr(dot + 1));
  }

  std::filesystem::path write_file(const std::string& name, const std::string& contents) const {
    std::filesystem::path path = options.state_dir / name;
    std::ofstream(path, std::ios::trunc | std::ios::binary) << contents;
    return path;
  }

  void start_control_plane() {
    IssuedCertificate leaf = web_ca.issue_for({host("ec")});
    FakeControlPlane::Options cp;
    cp.cert_file = write_file("control-plane.pem", leaf.chain_pem).string();
    cp.key_file = write_file("control-plane.key", leaf.key_pem).string();
    std::filesystem::permissions(
        cp.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    control_plane = std::make_unique<FakeControlPlane>(cp);

    control_plane->respond("GetCommands", [this](const RecordedCall& call) {
      auto* request = dynamic_cast<const kestro::CommandRequest*>(call.decoded.get());
      tenant_log.append(
          fmt::format("GetCommands agent assessment: {}",
                      redacted_assessment(request ? request->agent_assessment() : "")));
      ScriptedReply open_stream;
      open_stream.hang = true;
      return open_stream;
    });
    control_plane->respond("GetPolicy", [this](const RecordedCall& call) {
      auto* request = dynamic_cast<const kestro::PolicyRequest*>(call.decoded.get());
      std::optional<std::string> directive;
      if (request) directive = directive_for_request(options.directives, request->client_request());
      if (request)
        log_assessments("GetPolicy", request->agent_assessment(), request->workload_assessment());
      std::optional<std::string> refused =
          request && directive ? refusal(request->client_request(), request->agent_assessment(),
                                         request->workload_assessment())
                               : std::nullopt;
      tenant_log.append(fmt::format("GetPolicy {} -> {}", request ? request->client_request() : "?",
                                    refused     ? "refused: " + *refused
                                    : directive ? std::string("directive")
                                                : std::string("none")));
      if (refused) return ScriptedReply::error(grpc::StatusCode::PERMISSION_DENIED, *refused);
      if (!directive)
        return ScriptedReply::error(grpc::StatusCode::NOT_FOUND, "no directive for this target");
      kestro::PolicyResponse response;
      response.set_policy(*directive);
      ScriptedReply reply = ScriptedReply::typed(response);
      reply.initial_metadata.emplace_back("cache-control", std::string(kCacheControl));
      return reply;
    });
    control_plane->respond("GetCredentials", [this](const RecordedCall& call) {
      auto* request = dynamic_cast<const kestro::CredentialsRequest*>(call.decoded.get());
      if (!request)
        return ScriptedReply::error(grpc::StatusCode::INVALID_ARGUMENT, "undecodable request");
      log_assessments("GetCredentials", request->agent_assessment(),
                      request->workload_assessment());
      if (auto refused = refusal(request->client_request(), request->agent_assessment(),
                                 request->workload_assessment())) {
        tenant_log.append(fmt::format("GetCredentials -> refused: {}", *refused));
        return ScriptedReply::error(grpc::StatusCode::PERMISSION_DENIED, *refused);
      }
      auto text = credentials_for_request(options.directives, request->credentials_request());
      tenant_log.append(
          fmt::format("GetCredentials -> {}", text ? "released" : text.error().message()));
      if (!text) return ScriptedReply::error(grpc::StatusCode::NOT_FOUND, text.error().message());
      kestro::CredentialsResponse response;
      response.set_credentials(*text);
      ScriptedReply reply = ScriptedReply::typed(response);
      reply.initial_metadata.emplace_back("cache-control", std::string(kCacheControl));
      return reply;
    });
    control_plane->respond("GetCertificate", [this](const RecordedCall& call) {
      auto* request = dynamic_cast<const kestro::CertificateRequest*>(call.decoded.get());
      if (!request)
        return ScriptedReply::error(grpc::StatusCode::INVALID_ARGUMENT, "undecodable request");
      try {
        kestro::CertificateResponse response;
        response.set_certificate_chain(
            tenant_ca.sign_request(request->certificate_signing_request(), kCertificateSeconds));
        tenant_log.append("GetCertificate -> signed by the tenant CA");
        return ScriptedReply::typed(response);
      } catch (const std::exception& e) {
        tenant_log.append(fmt::format("GetCertificate -> refused: {}", e.what()));
        return ScriptedReply::error(grpc::StatusCode::INVALID_ARGUMENT, e.what());
      }
    });
    control_plane->respond("ReportEvents", [this](const RecordedCall& call) {
      auto* request = dynamic_cast<const kestro::EventRequests*>(call.decoded.get());
      events_log.append(request ? request->events() : "<undecodable>");
      return ScriptedReply::typed(kestro::EventResponse());
    });
  }

  void log_assessments(std::string_view call, const std::string& agent,
                       const std::string& workload) {
    tenant_log.append(fmt::format("{} agent assessment: {}", call, redacted_assessment(agent)));
    tenant_log.append(
        fmt::format("{} workload assessment: {}", call, redacted_assessment(workload)));
  }

  // Why the request's directive is not for these assessments, or none.
  std::optional<std::string> refusal(const std::string& client_request, const std::string& agent,
                                     const std::string& workload) const {
    auto host = target_host_of(client_request);
    if (!host) return std::nullopt;
    auto failure = posture_failure(options.directives, *host, agent, workload);
    if (!failure) return std::nullopt;
    return fmt::format("the assessment does not meet the posture of {}: {}", *host, *failure);
  }

  void start_web() {
    IssuedCertificate leaf = web_ca.issue_for({host("api"), root_ca_host()});
    web =
        LoopbackServer::tls(make_server_tls_context(leaf),
                            [this](LoopbackServer::TlsStream& stream) -> asio::awaitable<void> {
                              std::function<HttpResponse(const HttpRequest&)> handler =
                                  [this](const HttpRequest& request) { return web_reply(request); };
                              co_await serve_http(stream, std::move(handler));
                            });
  }

  HttpResponse web_reply(const HttpRequest& request) {
    std::string target(request.target());
    if (request.method() == bhttp::verb::post && target == "/api/agents") {
      bool bearer = std::string_view(request[bhttp::field::authorization]).starts_with("Bearer ");
      tenant_log.append(fmt::format("agent registration ({})",
                                    bearer ? "with a bearer token" : "without a token"));
      if (!bearer) return text_response(401, "a bearer token is required\n");
      HttpResponse response = text_response(200, "{}");
      response.set(bhttp::field::content_type, "application/json");
      return response;
    }
    if (request.method() == bhttp::verb::get && target == "/api/v1/root-ca") {
      tenant_log.append("tenant root CA download");
      return text_response(200, tenant_ca.certificate_pem());
    }
    return text_response(404, "not found\n");
  }

  // An upstream that logs each request and answers with a greeting; it never sends back what it
  // received, so nothing injected reaches the tool.
  uint16_t start_echo(const std::string& name) {
    IssuedCertificate leaf = web_ca.issue_for({name});
    // Plain pointers only into the coroutines (g++ 12 may destroy owning captures twice).
    const std::string* label = &echo_names.emplace_back(name);
    auto server = LoopbackServer::tls(
        make_server_tls_context(leaf),
        [this, label](LoopbackServer::TlsStream& stream) -> asio::awaitable<void> {
          std::function<HttpResponse(const HttpRequest&)> handler =
              [this, label](const HttpRequest& request) { return echo(*label, request); };
          co_await serve_http(stream, std::move(handler));
        });
    uint16_t port = server->port();
    upstreams.push_back(std::move(server));
    return port;
  }

  HttpResponse echo(const std::string& name, const HttpRequest& request) {
    std::string authorization(request[bhttp::field::authorization]);
    upstream_log.append(
        fmt::format("{} {} {} authorization={}", name, std::string(request.method_string()),
                    std::string(request.target()), authorization.empty() ? "-" : authorization));
    return text_response(200, fmt::format("hello from {}\n", name));
  }

  // TLS for `name`, relayed in the clear to a plain server on 127.0.0.1:`backend`.
  uint16_t start_front(const std::string& name, uint16_t backend) {
    IssuedCertificate leaf = web_ca.issue_for({name});
    auto server = LoopbackServer::tls(
        make_server_tls_context(leaf),
        [backend](LoopbackServer::TlsStream& stream) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          tcp::socket plain(stream.get_executor());
          auto [ec] = co_await plain.async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend), kAwait);
          if (ec) co_return;
          co_await (pump(stream, plain) || pump(plain, stream));
        });
    uint16_t port = server->port();
    upstreams.push_back(std::move(server));
    return port;
  }

  void start_router() {
    FakeUpstreamProxy::Script script;
    script.routes = routes;
    router = std::make_unique<FakeUpstreamProxy>(std::move(script));
  }

  void write_state() const {
    std::string text;
    auto line = [&](std::string_view name, const std::string& value) {
      text += fmt::format("{}={}\n", name, shell_quote(value));
    };
    line("DEMO_TENANT", tenant);
    line("DEMO_STACK_DOMAIN", stack);
    line("DEMO_ROUTER_PORT", std::to_string(router->port()));
    line("DEMO_CONTROL_PLANE_PORT", std::to_string(control_plane->port()));
    line("DEMO_OIDC_PORT", std::to_string(oidc->port()));
    line("DEMO_ISSUER", oidc->issuer());
    line("DEMO_WEB_CA", web_ca_file.string());
    line("DEMO_TENANT_CA", tenant_ca_file.string());
    line("DEMO_UPSTREAM_LOG", upstream_log.path().string());
    line("DEMO_EVENTS_LOG", events_log.path().string());
    line("DEMO_TENANT_LOG", tenant_log.path().string());
    std::string routes_text;
    for (const auto& [target, port] : routes) routes_text += fmt::format("{}={} ", target, port);
    line("DEMO_ROUTES", routes_text);
    // Written whole, then renamed, so a reader never sees half of it.
    std::filesystem::path temporary = options.state_dir / "state.env.tmp";
    std::ofstream(temporary, std::ios::trunc) << text;
    std::filesystem::rename(temporary, options.state_dir / "state.env");
  }

  void start() {
    tenant_ca_file = write_file("tenant-ca.pem", tenant_ca.certificate_pem());
    start_control_plane();
    oidc = std::make_unique<OidcStub>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count(),
                                      host("id"));
    // The provider's certificate comes from a CA of its own: the bundle holds both roots.
    web_ca_file = write_file("web-ca.pem", web_ca.certificate_pem() + oidc->ca_pem());
    start_web();
    routes[host("ec") + ":443"] = control_plane->port();
    routes[host("id") + ":443"] = oidc->port();
    routes[host("api") + ":443"] = web->port();
    routes[root_ca_host() + ":443"] = web->port();
    for (const std::string service : {"bearer", "query", "fenced"}) {
      std::string name = service + "." + stack;
      routes[name + ":443"] = start_echo(name);
    }
    for (const auto& [name, backend] : options.fronts)
      routes[name + ":443"] = start_front(name, backend);
    start_router();
    write_state();
  }
};

DemoTenant::DemoTenant(DemoTenantOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->start();
}

DemoTenant::~DemoTenant() {
  // The router first, so nothing reaches a server while it stops.
  impl_->router.reset();
  impl_->upstreams.clear();
  impl_->web.reset();
  impl_->oidc.reset();
  impl_->control_plane.reset();
}

uint16_t DemoTenant::router_port() const { return impl_->router->port(); }
const std::map<std::string, uint16_t>& DemoTenant::routes() const { return impl_->routes; }
std::filesystem::path DemoTenant::state_file() const {
  return impl_->options.state_dir / "state.env";
}
std::filesystem::path DemoTenant::web_ca_file() const { return impl_->web_ca_file; }
std::filesystem::path DemoTenant::tenant_ca_file() const { return impl_->tenant_ca_file; }
std::filesystem::path DemoTenant::upstream_log() const { return impl_->upstream_log.path(); }
std::filesystem::path DemoTenant::events_log() const { return impl_->events_log.path(); }

}  // namespace kestro::testing
