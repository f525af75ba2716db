#include "credentials/resolution.hpp"

#include "base/logging.hpp"
#include "types/template_variables.hpp"

namespace kestro::credentials {

namespace asio = boost::asio;

namespace {

constexpr log::Target kLog{"kestro_credential_resolver::credentials"};

// `["A", "B"]`
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

asio::awaitable<Result<AuthorizationChain>> resolve_credentials(
    ResolvableFilterList& filters, std::string_view directive_id,
    const directive::DirectiveRequest& request, const SharedAssessments& gathered,
    const CredentialSources& sources, const CollectedValues& collected,
    const AuthorizationChain& authorization_chain) {
  std::vector<std::string> variables;
  for (const auto& f : filters) {
    for (auto& name : f->variables()) variables.push_back(std::move(name));
  }
  if (variables.empty()) co_return AuthorizationChain{};
  if (log::enabled(log::Level::Debug))
    kLog.debug("Variables to be resolved: {}", debug_list(variables));
  if (auto ok = check_duplicate_variable_names(variables); !ok) co_return pass_error(ok);

  auto key =
      std::make_shared<const CredentialsCacheKey>(std::string(directive_id), gathered, collected);
  std::vector<Credential> found;
  AuthorizationChain chain;
  bool chain_taken = false;
  for (const auto& name : variables) {
    std::optional<CachedCredential> hit;
    {
      auto cache = co_await sources.cache->read();
      if (const auto* entry = cache->find(CredentialsLookup{key.get(), name})) hit = entry->value;
    }
    if (!hit) continue;
    kLog.debug("Cache hit for {}", name);
    found.push_back(std::move(hit->credential));
    if (!chain_taken && hit->authorization_chain) {
      chain = std::move(hit->authorization_chain);
      chain_taken = true;
    }
  }

  std::vector<std::string> missing;
  for (const auto& name : variables) {
    bool have = std::any_of(found.begin(), found.end(),
                            [&](const Credential& c) { return c.name == name; });
    if (!have) missing.push_back(name);
  }
  if (missing.empty()) {
    if (auto ok = apply_credentials_to_filters(filters, found); !ok) co_return pass_error(ok);
    co_return chain;
  }
  if (auto proxy = edge_function_variables(missing); !proxy.empty()) {
    co_return std::unexpected(
        Error(CredentialsError::Message,
              "Found unresolved edge function variables in filter: " + join(proxy)));
  }

  std::span<const directive::CollectResponse> collected_span;
  if (collected) collected_span = *collected;
  const assessment::Assessments& assessments = gathered->assessments;
  std::string agent_json;
  if (authorization_chain) {
    assessment::Assessments sent = assessments;
    sent.agent_assessment.authorization_chain = authorization_chain;
    agent_json = assessment::AgentAssessment::to_json_string(sent);
  } else {
    agent_json = assessment::AgentAssessment::to_json_string(assessments);
  }
  auto answer = co_await sources.control_plane->get_credentials(
      request.to_json(), assessment::WorkloadAssessment::to_json_string(assessments),
      std::move(agent_json), directive_id, missing, collected_span);
  if (!answer) {
    std::string text = "Kestro encountered an error when trying to inject HTTP credentials: " +
                       answer.error().message();
    kLog.error("{}", text);
    co_return std::unexpected(
        Error::with_context(CredentialsError::Message, std::move(text), std::move(answer.error())));
  }

  SystemTime expiry =
      add_clamped(sources.clocks->wall_now(), Duration::from_secs(answer->ttl_secs));
  for (auto& record : answer->credentials) {
    if (!record.value) {
      kLog.debug("Not caching credential {} received without a value", record.name);
    } else {
      auto cache = co_await sources.cache->write();
      cache->insert(CredentialsEntryKey{key, record.name},
                    CachedCredential{record, answer->authorization_chain}, expiry);
    }
    found.push_back(std::move(record));
  }
  if (auto ok = apply_credentials_to_filters(filters, found); !ok) co_return pass_error(ok);
  co_return std::move(answer->authorization_chain);
}

asio::awaitable<Result<AuthorizationChain>> resolve_credentials(
    ResolvableFilterList& filters, std::string_view directive_id,
    const directive::DirectiveRequest& request, const assessment::Assessments& assessments,
    const CredentialSources& sources, const CollectedValues& collected) {
  co_return co_await resolve_credentials(filters, directive_id, request,
                                         share_assessments(assessments), sources, collected);
}

asio::awaitable<Result<ResolvedFilters>> gather_and_resolve_credentials(
    std::shared_ptr<const directive::AgentProxyDirective> directive,
    std::shared_ptr<const directive::DirectiveRequest> request, const CredentialSources& sources,
    CollectedValues collected, directive::AgentProxyDirectiveFilters filters,
    const AssessmentGathering& gather) {
  SharedAssessments gathered = co_await gather(*directive);
  ResolvableFilterList list = directive_resolvable_filters(filters);
  // The chain does not count in the key forms, so the set's forms stand.
  auto chain = co_await resolve_credentials(list, directive->id, *request, gathered, sources,
                                            collected, directive->authorization_chain);
  list.clear();
  if (!chain) co_return pass_error(chain);
  co_return ResolvedFilters{std::move(filters), std::move(*chain)};
}

}  // namespace kestro::credentials
