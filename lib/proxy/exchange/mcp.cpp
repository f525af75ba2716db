#include "proxy/exchange/mcp.hpp"

#include <array>
#include <span>

namespace kestro::proxy {

namespace {

template <size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, uint8_t i) noexcept {
  return i < N ? names[i] : std::string_view();
}

constexpr std::array<std::string_view, 12> kCategories = {
    "TAVEL_API",     "MCP_CLIENT",  "BAD_REQUEST", "MCP_GATEWAY",   "AUTHORIZATION_SERVER",
    "ACCESS_POLICY", "TOOL_FILTER", "AIDR",        "OUTPUT_SCHEMA", "MCP_SERVER",
    "ELICITATION",   "TASKS"};
constexpr std::array<std::string_view, 5> kTavelApi = {
    "NO_ASSIGNED_WORKLOADS", "MISSING_ASSESSMENT_CLAIMS", "INTERNAL_ERROR", "LISTEN_FAILED",
    "CREDENTIAL_UNAVAILABLE"};
constexpr std::array<std::string_view, 8> kMcpClient = {"INVALID_AUDIENCE",
                                                        "MALFORMED_REQUEST",
                                                        "INVALID_HTTP_REQUEST",
                                                        "HOST_NOT_ALLOWED",
                                                        "UNSUPPORTED_PROTOCOL_VERSION",
                                                        "MISSING_SESSION_ID",
                                                        "SESSION_UNAVAILABLE",
                                                        "CLIENT_TERMINATED"};
constexpr std::array<std::string_view, 1> kBadRequest = {"IDENTIFIER_NOT_FOUND"};
constexpr std::array<std::string_view, 2> kMcpGateway = {"INTERNAL_ERROR", "UNSUPPORTED_METHOD"};
constexpr std::array<std::string_view, 2> kAuthorizationServer = {"MISSING_CLAIMS",
                                                                  "INVALID_CLAIMS"};
constexpr std::array<std::string_view, 6> kAccessPolicy = {
    "MTLS_OVER_HTTP",           "INVALID_SERVER_WORKLOAD_URL",
    "MISSING_SERVICE_ENDPOINT", "CONFLICTING_WORKLOAD_PREFIX",
    "CONFLICTING_RESOURCE_URI", "CREDENTIAL_NOT_APPLICABLE"};
constexpr std::array<std::string_view, 3> kToolFilter = {"TOOL_NOT_INVOCABLE", "CALL_FILTER_FAILED",
                                                         "LIST_FILTER_FAILED"};
constexpr std::array<std::string_view, 5> kAidr = {"TOOL_INPUT_BLOCKED", "TOOL_OUTPUT_BLOCKED",
                                                   "TOOL_LISTING_BLOCKED", "AIDR_UNAVAILABLE",
                                                   "AIDR_UNAVAILABLE_FAIL_OPEN_BYPASS"};
constexpr std::array<std::string_view, 1> kOutputSchema = {"SCHEMA_VIOLATION"};
constexpr std::array<std::string_view, 13> kMcpServer = {"SERVER_UNREACHABLE",
                                                         "UNSUPPORTED_PROTOCOL_VERSION",
                                                         "HTTP_ERROR",
                                                         "REDIRECT_REFUSED",
                                                         "INTERNAL_DESTINATION_REFUSED",
                                                         "MALFORMED_RESPONSE",
                                                         "JSONRPC_ERROR",
                                                         "TIMEOUT",
                                                         "CAPABILITY_NOT_DECLARED",
                                                         "CAPABILITY_NOT_IMPLEMENTED",
                                                         "TOOL_EXECUTION_FAILURE",
                                                         "LISTEN_FAILED",
                                                         "OTHER"};
constexpr std::array<std::string_view, 1> kElicitation = {"ELICITATION_FAILED"};
constexpr std::array<std::string_view, 2> kTasks = {"TASKS_NOT_DECLARED", "UNEXPECTED_TASK_RESULT"};

constexpr std::array<std::string_view, 3> kAidrDecisions = {"allowed", "blocked", "transformed"};
constexpr std::array<std::string_view, 3> kAclDecisions = {"allowed", "blocked", "filtered"};
constexpr std::array<std::string_view, 2> kAclControls = {"visible", "invocable"};

template <class E, size_t N>
void put_enum(json::JsonObject& o, const char* key, const std::optional<E>& v,
              const std::array<std::string_view, N>& names) {
  if (v) o.insert_or_assign(key, json::JsonValue(pick(names, static_cast<uint8_t>(*v))));
}
void put(json::JsonObject& o, const char* key, const std::optional<std::string>& v) {
  if (v) o.insert_or_assign(key, json::JsonValue(*v));
}
void put_list(json::JsonObject& o, const char* key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  json::JsonArray a;
  for (const auto& s : v) a.emplace_back(s);
  o.insert_or_assign(key, json::JsonValue(std::move(a)));
}
json::JsonValue text_or_null(const std::optional<std::string>& v) {
  return v ? json::JsonValue(*v) : json::JsonValue();
}

}  // namespace

std::string_view name(McpExceptionCategory c) noexcept {
  return pick(kCategories, static_cast<uint8_t>(c));
}
std::string_view name(TavelApiExceptionCode c) noexcept {
  return pick(kTavelApi, static_cast<uint8_t>(c));
}
std::string_view name(McpClientExceptionCode c) noexcept {
  return pick(kMcpClient, static_cast<uint8_t>(c));
}
std::string_view name(BadRequestExceptionCode c) noexcept {
  return pick(kBadRequest, static_cast<uint8_t>(c));
}
std::string_view name(McpGatewayExceptionCode c) noexcept {
  return pick(kMcpGateway, static_cast<uint8_t>(c));
}
std::string_view name(AuthorizationServerExceptionCode c) noexcept {
  return pick(kAuthorizationServer, static_cast<uint8_t>(c));
}
std::string_view name(AccessPolicyExceptionCode c) noexcept {
  return pick(kAccessPolicy, static_cast<uint8_t>(c));
}
std::string_view name(ToolFilterExceptionCode c) noexcept {
  return pick(kToolFilter, static_cast<uint8_t>(c));
}
std::string_view name(AidrExceptionCode c) noexcept { return pick(kAidr, static_cast<uint8_t>(c)); }
std::string_view name(OutputSchemaExceptionCode c) noexcept {
  return pick(kOutputSchema, static_cast<uint8_t>(c));
}
std::string_view name(McpServerExceptionCode c) noexcept {
  return pick(kMcpServer, static_cast<uint8_t>(c));
}
std::string_view name(ElicitationExceptionCode c) noexcept {
  return pick(kElicitation, static_cast<uint8_t>(c));
}
std::string_view name(TasksExceptionCode c) noexcept {
  return pick(kTasks, static_cast<uint8_t>(c));
}

std::string_view McpException::code_name() const noexcept {
  switch (category_) {
    case McpExceptionCategory::TavelApi:
      return pick(kTavelApi, code_);
    case McpExceptionCategory::McpClient:
      return pick(kMcpClient, code_);
    case McpExceptionCategory::BadRequest:
      return pick(kBadRequest, code_);
    case McpExceptionCategory::McpGateway:
      return pick(kMcpGateway, code_);
    case McpExceptionCategory::AuthorizationServer:
      return pick(kAuthorizationServer, code_);
    case McpExceptionCategory::AccessPolicy:
      return pick(kAccessPolicy, code_);
    case McpExceptionCategory::ToolFilter:
      return pick(kToolFilter, code_);
    case McpExceptionCategory::Aidr:
      return pick(kAidr, code_);
    case McpExceptionCategory::OutputSchema:
      return pick(kOutputSchema, code_);
    case McpExceptionCategory::McpServer:
      return pick(kMcpServer, code_);
    case McpExceptionCategory::Elicitation:
      return pick(kElicitation, code_);
    case McpExceptionCategory::Tasks:
      return pick(kTasks, code_);
  }
  return {};
}

void McpException::write_to(json::JsonObject& object) const {
  object.insert_or_assign("exceptionCategory", json::JsonValue(category_name()));
  object.insert_or_assign("exceptionCode", json::JsonValue(code_name()));
}

json::JsonObject CrowdStrikeAidrEventContext::to_json() const {
  json::JsonObject o;
  put(o, "requestId", request_id);
  put_enum(o, "decision", decision, kAidrDecisions);
  put(o, "reason", reason);
  return o;
}

json::JsonObject KestroMcpToolsAclEventContext::to_json() const {
  json::JsonObject o;
  put_enum(o, "decision", decision, kAclDecisions);
  put_enum(o, "control", control, kAclControls);
  put_list(o, "matchedRules", matched_rules);
  put(o, "reason", reason);
  if (tools_returned) o.insert_or_assign("toolsReturned", json::JsonValue(*tools_returned));
  put_list(o, "toolsRemoved", tools_removed);
  return o;
}

json::JsonObject ContentSecurityEventContext::to_json() const {
  json::JsonObject o;
  if (crowd_strike_aidr)
    o.insert_or_assign("crowdStrikeAidr", json::JsonValue(crowd_strike_aidr->to_json()));
  if (kestro_mcp_tools_acl) {
    o.insert_or_assign("kestroMcpToolsAcl", json::JsonValue(kestro_mcp_tools_acl->to_json()));
  }
  return o;
}

json::JsonObject McpEventContext::to_json() const {
  json::JsonObject o;
  put(o, "mcpProtocolVersion", protocol_version);
  put(o, "mcpServerName", server_name);
  o.insert_or_assign("mcpMethod", json::JsonValue(method));
  put(o, "mcpToolName", tool_name);
  put(o, "mcpPromptName", prompt_name);
  put(o, "mcpResourceUri", resource_uri);
  o.insert_or_assign("mcpSessionId", json::JsonValue(session_id));
  if (request_id) o.insert_or_assign("mcpRequestId", *request_id);
  put(o, "userId", user_id);
  if (content_security) {
    o.insert_or_assign("contentSecurity", json::JsonValue(content_security->to_json()));
  }
  if (originating_client_workload) {
    json::JsonObject w;
    w.insert_or_assign("id", text_or_null(originating_client_workload->id));
    w.insert_or_assign("name", text_or_null(originating_client_workload->name));
    o.insert_or_assign("originatingClientWorkload", json::JsonValue(std::move(w)));
  }
  if (exception) exception->write_to(o);
  return o;
}

}  // namespace kestro::proxy
