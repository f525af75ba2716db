#pragma once
// MCP exception vocabulary and the MCP and content-security records of access events.
//
// An `McpException` is a category and a code of that category's own enumeration; it is written
// into an enclosing JSON object as "exceptionCategory" and "exceptionCode". `McpEventContext`
// is the MCP part of an access event; `to_json` writes present fields only, in declaration
// order, the exception's two keys last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kestro::proxy {

enum class McpExceptionCategory : uint8_t {
  TavelApi,
  McpClient,
  BadRequest,
  McpGateway,
  AuthorizationServer,
  AccessPolicy,
  ToolFilter,
  Aidr,
  OutputSchema,
  McpServer,
  Elicitation,
  Tasks,
};

enum class TavelApiExceptionCode : uint8_t {
  NoAssignedWorkloads,
  MissingAssessmentClaims,
  InternalError,
  ListenFailed,
  CredentialUnavailable,
};
enum class McpClientExceptionCode : uint8_t {
  InvalidAudience,
  MalformedRequest,
  InvalidHttpRequest,
  HostNotAllowed,
  UnsupportedProtocolVersion,
  MissingSessionId,
  SessionUnavailable,
  ClientTerminated,
};
enum class BadRequestExceptionCode : uint8_t { IdentifierNotFound };
enum class McpGatewayExceptionCode : uint8_t { InternalError, UnsupportedMethod };
enum class AuthorizationServerExceptionCode : uint8_t { MissingClaims, InvalidClaims };
enum class AccessPolicyExceptionCode : uint8_t {
  MtlsOverHttp,
  InvalidServerWorkloadUrl,
  MissingServiceEndpoint,
  ConflictingWorkloadPrefix,
  ConflictingResourceUri,
  CredentialNotApplicable,
};
enum class ToolFilterExceptionCode : uint8_t {
  ToolNotInvocable,
  CallFilterFailed,
  ListFilterFailed
};
enum class AidrExceptionCode : uint8_t {
  ToolInputBlocked,
  ToolOutputBlocked,
  ToolListingBlocked,
  AidrUnavailable,
  AidrUnavailableFailOpenBypass,
};
enum class OutputSchemaExceptionCode : uint8_t { SchemaViolation };
enum class McpServerExceptionCode : uint8_t {
  ServerUnreachable,
  UnsupportedProtocolVersion,
  HttpError,
  RedirectRefused,
  InternalDestinationRefused,
  MalformedResponse,
  JsonrpcError,
  Timeout,
  CapabilityNotDeclared,
  CapabilityNotImplemented,
  ToolExecutionFailure,
  ListenFailed,
  Other,
};
enum class ElicitationExceptionCode : uint8_t { ElicitationFailed };
enum class TasksExceptionCode : uint8_t { TasksNotDeclared, UnexpectedTaskResult };

std::string_view name(McpExceptionCategory category) noexcept;
std::string_view name(TavelApiExceptionCode code) noexcept;
std::string_view name(McpClientExceptionCode code) noexcept;
std::string_view name(BadRequestExceptionCode code) noexcept;
std::string_view name(McpGatewayExceptionCode code) noexcept;
std::string_view name(AuthorizationServerExceptionCode code) noexcept;
std::string_view name(AccessPolicyExceptionCode code) noexcept;
std::string_view name(ToolFilterExceptionCode code) noexcept;
std::string_view name(AidrExceptionCode code) noexcept;
std::string_view name(OutputSchemaExceptionCode code) noexcept;
std::string_view name(McpServerExceptionCode code) noexcept;
std::string_view name(ElicitationExceptionCode code) noexcept;
std::string_view name(TasksExceptionCode code) noexcept;

class McpException {
 public:
  McpException(TavelApiExceptionCode c)
      : category_(McpExceptionCategory::TavelApi), code_(raw(c)) {}
  McpException(McpClientExceptionCode c)
      : category_(McpExceptionCategory::McpClient), code_(raw(c)) {}
  McpException(BadRequestExceptionCode c)
      : category_(McpExceptionCategory::BadRequest), code_(raw(c)) {}
  McpException(McpGatewayExceptionCode c)
      : category_(McpExceptionCategory::McpGateway), code_(raw(c)) {}
  McpException(AuthorizationServerExceptionCode c)
      : category_(McpExceptionCategory::AuthorizationServer), code_(raw(c)) {}
  McpException(AccessPolicyExceptionCode c)
      : category_(McpExceptionCategory::AccessPolicy), code_(raw(c)) {}
  McpException(ToolFilterExceptionCode c)
      : category_(McpExceptionCategory::ToolFilter), code_(raw(c)) {}
  McpException(AidrExceptionCode c) : category_(McpExceptionCategory::Aidr), code_(raw(c)) {}
  McpException(OutputSchemaExceptionCode c)
      : category_(McpExceptionCategory::OutputSchema), code_(raw(c)) {}
  McpException(McpServerExceptionCode c)
      : category_(McpExceptionCategory::McpServer), code_(raw(c)) {}
  McpException(ElicitationExceptionCode c)
      : category_(McpExceptionCategory::Elicitation), code_(raw(c)) {}
  McpException(TasksExceptionCode c) : category_(McpExceptionCategory::Tasks), code_(raw(c)) {}

  McpExceptionCategory category() const noexcept { return category_; }
  uint8_t code() const noexcept { return code_; }
  std::string_view category_name() const noexcept { return name(category_); }
  std::string_view code_name() const noexcept;

  // Adds "exceptionCategory" and "exceptionCode" to `object`.
  void write_to(json::JsonObject& object) const;

  friend bool operator==(const McpException&, const McpException&) = default;

 private:
  template <class E>
  static uint8_t raw(E e) noexcept {
    return static_cast<uint8_t>(e);
  }

  McpExceptionCategory category_;
  uint8_t code_;
};

enum class AidrDecision : uint8_t { Allowed, Blocked, Transformed };
enum class McpToolsAclDecision : uint8_t { Allowed, Blocked, Filtered };
enum class McpToolsAclControl : uint8_t { Visible, Invocable };

struct CrowdStrikeAidrEventContext {
  std::optional<std::string> request_id;
  std::optional<AidrDecision> decision;
  std::optional<std::string> reason;
  json::JsonObject to_json() const;
};

struct KestroMcpToolsAclEventContext {
  std::optional<McpToolsAclDecision> decision;
  std::optional<McpToolsAclControl> control;
  std::vector<std::string> matched_rules;
  std::optional<std::string> reason;
  std::optional<uint64_t> tools_returned;
  std::vector<std::string> tools_removed;
  json::JsonObject to_json() const;
};

struct ContentSecurityEventContext {
  std::optional<CrowdStrikeAidrEventContext> crowd_strike_aidr;
  std::optional<KestroMcpToolsAclEventContext> kestro_mcp_tools_acl;
  json::JsonObject to_json() const;
};

struct EventWorkload {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

struct McpEventContext {
  std::optional<std::string> protocol_version;
  std::optional<std::string> server_name;
  std::string method;
  std::optional<std::string> tool_name;
  std::optional<std::string> prompt_name;
  std::optional<std::string> resource_uri;
  std::string session_id;
  std::optional<json::JsonValue> request_id;
  std::optional<std::string> user_id;
  std::optional<ContentSecurityEventContext> content_security;
  std::optional<EventWorkload> originating_client_workload;
  std::optional<McpException> exception;

  json::JsonObject to_json() const;
};

}  // namespace kestro::proxy
