#include "directive/model.hpp"

#include <fmt/format.h>

#include "directive/error.hpp"
#include "json/writer.hpp"
#include "types/template_variables.hpp"

namespace kestro::directive {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string_view display_name(EventSeverity severity) noexcept {
  switch (severity) {
    case EventSeverity::Info:
      return "Info";
    case EventSeverity::Warning:
      return "Warning";
    case EventSeverity::Error:
      return "Error";
  }
  return "";
}

std::optional<std::string> AgentProxyDirective::target_host() const {
  if (!server_workload.service_endpoint) return std::nullopt;
  return server_workload.service_endpoint->host;
}

std::optional<std::string> AgentProxyDirective::target_address() const {
  if (!server_workload.service_endpoint) return std::nullopt;
  const auto& e = *server_workload.service_endpoint;
  return fmt::format("{}:{}", e.host, e.port);
}

std::optional<AgentProxyDirectiveFiltersInjectHTTP> AgentProxyDirective::http_inject_filters()
    const {
  return directive::http_inject_filters(server_workload.filters);
}

std::optional<AgentProxyDirectiveFiltersInjectHTTP>
AgentProxyDirectiveFilters::http_inject_filters() const {
  if (const auto* http = std::get_if<AgentProxyDirectiveFiltersInjectHTTP>(&inject.content)) {
    return *http;
  }
  return std::nullopt;
}

std::optional<AgentProxyDirectiveFiltersInjectHTTP> http_inject_filters(
    const std::optional<AgentProxyDirectiveFilters>& filters) {
  if (!filters) return std::nullopt;
  return filters->http_inject_filters();
}

std::string_view AgentProxyDirectiveFiltersInject::variant_name(Protocol protocol) noexcept {
  switch (protocol) {
    case Protocol::Http:
      return "Http";
    case Protocol::Postgres:
      return "Postgres";
    case Protocol::Redshift:
      return "Redshift";
    case Protocol::Mysql:
      return "Mysql";
    case Protocol::Redis:
      return "Redis";
    case Protocol::Snowflake:
      return "Snowflake";
    case Protocol::OracleDatabase:
      return "OracleDatabase";
  }
  return "";
}

std::vector<std::string> AgentProxyDirectiveFiltersGuardCrowdstrikeAidr::variables() const {
  if (auto name = token.variable_name()) return {std::string(*name)};
  return {};
}

Result<ConfigMapPath> ConfigMapPath::parse(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return fail(ModelError::Conversion,
                "Paths must contain at least two segments separated by '.'");
  }
  return ConfigMapPath{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

Result<ConfigMapPath> ConfigMapPath::parse_json_text(std::string_view text) {
  auto path = parse(text);
  if (!path) {
    return fail(ModelError::Conversion,
                fmt::format("Couldn't convert {} to valid ConfigMapPath: {}", text,
                            path.error().message()));
  }
  return std::move(*path);
}

std::string CollectRequest::text() const {
  return std::visit(
      Overloaded{
          [](const K8sCollectRequest& r) { return "K8s request for " + r.path.text(); },
          [](const types::NonIdentityHttpCollectRequest& r) {
            return types::debug_string(types::ValidatedHttpCollectRequest(r));
          },
          [](const HashCollectRequest&) { return std::string("sha256"); },
          [](const EnvCollectRequest& r) { return "Env request for " + r.path; },
          [](const CsrCollectRequest&) {
            return std::string("PKCS #10 CSR collect request with format=Pem");
          },
          [](const json::JsonValue& v) {
            return "Unsupported request " + json::to_compact_json(v, json::NumberForm::standard);
          },
      },
      kind);
}

std::string masked_text(std::string_view text) {
  if (types::is_template_variable(text)) return std::string(text);
  return "<redacted>";
}

std::string EdgeFunction::text() const {
  return std::visit(Overloaded{
                        [](const CredentialFunction& f) {
                          return types::describe_credential_function(f.http_request_parts.host,
                                                                     f.http_request_parts.port);
                        },
                        // The input may hold credentials (often "$USER:$PASSWORD", resolved before
                        // the run logs): it is shown only while it is a single template variable.
                        [](const EncodeFunction& f) {
                          return types::describe_encode_function(
                              masked_text(f.input), f.encoding, f.field_template, f.cache_duration);
                        },
                    },
                    function);
}

}  // namespace kestro::directive
