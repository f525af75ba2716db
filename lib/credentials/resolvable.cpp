#include "credentials/resolvable.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/logging.hpp"
#include "types/template_variables.hpp"

namespace kestro::credentials {

namespace {

constexpr log::Target kLog{"kestro_credential_resolver::credentials"};
constexpr log::Target kTlsLog{"kestro_credential_resolver::credentials::tls"};

std::unexpected<Error> message_error(std::string text) {
  return std::unexpected(Error(CredentialsError::Message, std::move(text)));
}

const Credential* find_credential(const std::vector<Credential>& credentials,
                                  std::string_view name) {
  for (const auto& c : credentials) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> first_variable(std::string_view text) {
  auto name = types::find_template_variable(text);
  if (!name) return {};
  return {std::string(*name)};
}

// Header, query-parameter and body filter lists.
template <class F>
class InjectFilterList final : public ResolvableFilter {
 public:
  InjectFilterList(std::vector<F>& filters, std::string_view kind)
      : filters_(filters), kind_(kind) {}

  std::vector<std::string> variables() const override {
    std::vector<std::string> out;
    for (const auto& f : filters_) {
      if (auto name = f.variable_name()) out.emplace_back(*name);
    }
    return out;
  }

  Status resolve(std::vector<Credential> credentials) override {
    for (auto& f : filters_) {
      auto name = f.variable_name();
      if (!name) continue;
      const Credential* c = find_credential(credentials, *name);
      if (!c) {
        return message_error("Couldn't find credential for " + std::string(kind_) +
                             " filter variable: " + std::string(*name));
      }
      if (!c->value)
        return message_error("Credential \"" + c->name + "\" not received from the backend.");
      auto view = f.as_resolvable();
      if (view) view->resolve_variable(*c->value);
    }
    return {};
  }

 private:
  std::vector<F>& filters_;
  std::string_view kind_;
};

class SignatureResolvable final : public ResolvableFilter {
 public:
  explicit SignatureResolvable(types::SignatureKind& s) : s_(s) {}
  std::vector<std::string> variables() const override {
    auto names = s_.variables_to_resolve();
    if (!names) return {};
    return std::move(*names);
  }
  Status resolve(std::vector<Credential> credentials) override {
    auto& aws = s_.aws;
    if (auto ok = aws.access_key_id.resolve(credentials); !ok) {
      return message_error("Error resolving access key id: " + ok.error().message());
    }
    if (auto ok = aws.secret_access_key.resolve(credentials); !ok) {
      return message_error("Error resolving secret key: " + ok.error().message());
    }
    if (auto ok = aws.session_token.resolve(credentials); !ok) {
      return message_error("Error resolving session token: " + ok.error().message());
    }
    return {};
  }

 private:
  types::SignatureKind& s_;
};

class ClientTlsResolvable final : public ResolvableFilter {
 public:
  explicit ClientTlsResolvable(directive::ClientTlsAuthentication& tls) : tls_(tls) {}
  std::vector<std::string> variables() const override {
    std::vector<std::string> out;
    if (tls_.cert_chain) out = first_variable(*tls_.cert_chain);
    if (out.empty()) kTlsLog.debug("No cert_chain supplied in tls authentication block");
    return out;
  }
  Status resolve(std::vector<Credential> credentials) override {
    if (!tls_.cert_chain) return {};
    auto name = types::find_template_variable(*tls_.cert_chain);
    if (!name) return {};
    const Credential* c = find_credential(credentials, *name);
    if (!c) {
      kTlsLog.info("Kestro Cloud did not return a certificate chain for variable resolution");
      return {};
    }
    if (!c->value) {
      return message_error("Kestro Cloud did not return a value for " + c->name + " variable");
    }
    tls_.cert_chain = *c->value;
    return {};
  }

 private:
  directive::ClientTlsAuthentication& tls_;
};

class CrowdstrikeResolvable final : public ResolvableFilter {
 public:
  explicit CrowdstrikeResolvable(directive::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr& g)
      : g_(g) {}
  std::vector<std::string> variables() const override { return g_.variables(); }
  Status resolve(std::vector<Credential> credentials) override {
    auto ok = g_.resolve(credentials);
    if (!ok) return message_error(ok.error().message());
    return {};
  }

 private:
  directive::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr& g_;
};

class UsernamePasswordResolvable final : public ResolvableFilter {
 public:
  explicit UsernamePasswordResolvable(
      directive::AgentProxyDirectiveFiltersInjectUsernamePassword& up)
      : up_(up) {}
  std::vector<std::string> variables() const override {
    std::vector<std::string> out;
    if (up_.username) out = first_variable(*up_.username);
    for (auto& name : first_variable(up_.password)) out.push_back(std::move(name));
    return out;
  }
  Status resolve(std::vector<Credential> credentials) override {
    for (const auto& c : credentials) {
      auto names = [&](const std::string& text) {
        auto name = types::find_template_variable(text);
        return name && *name == c.name;
      };
      std::string* target = nullptr;
      if (names(up_.password)) {
        target = &up_.password;
      } else if (up_.username && names(*up_.username)) {
        target = &*up_.username;
      }
      if (!target) continue;
      if (!c.value)
        return message_error("Credential \"" + c.name + "\" not received from the backend.");
      *target = *c.value;
    }
    return {};
  }

 private:
  directive::AgentProxyDirectiveFiltersInjectUsernamePassword& up_;
};

class EdgeFunctionInput final : public ResolvableFilter {
 public:
  explicit EdgeFunctionInput(std::string& text) : text_(text) {}
  std::vector<std::string> variables() const override { return types::template_variables(text_); }
  // Fills every reference of the text in one pass over it: an inserted value is never scanned
  // again, so a value that itself holds "$NAME" stays as received and the text grows by the
  // values alone. A reference takes the first credential of its name; one without a credential
  // stays as it is. On an error the text is left unchanged.
  Status resolve(std::vector<Credential> credentials) override {
    for (const auto& c : credentials) {
      if (!c.value) return message_error("Variable " + c.name + " has no value in cache");
    }
    std::string filled;
    size_t copied = 0;
    for (auto m = types::next_template_variable(text_); m;
         m = types::next_template_variable(text_, m->end)) {
      const Credential* c = find_credential(credentials, m->name);
      if (!c) continue;
      filled.append(text_, copied, m->begin - copied);
      filled.append(*c->value);
      copied = m->end;
    }
    if (copied == 0) return {};
    filled.append(text_, copied);
    text_ = std::move(filled);
    return {};
  }

 private:
  std::string& text_;
};

}  // namespace

std::unique_ptr<ResolvableFilter> header_filters_resolvable(
    std::vector<types::HeaderFilter>& filters) {
  return std::make_unique<InjectFilterList<types::HeaderFilter>>(filters, "header");
}
std::unique_ptr<ResolvableFilter> query_param_filters_resolvable(
    std::vector<types::QueryParamFilter>& filters) {
  return std::make_unique<InjectFilterList<types::QueryParamFilter>>(filters, "query param");
}
std::unique_ptr<ResolvableFilter> body_filters_resolvable(std::vector<types::BodyFilter>& filters) {
  return std::make_unique<InjectFilterList<types::BodyFilter>>(filters, "body");
}
std::unique_ptr<ResolvableFilter> signature_resolvable(types::SignatureKind& signature) {
  return std::make_unique<SignatureResolvable>(signature);
}
std::unique_ptr<ResolvableFilter> client_tls_resolvable(directive::ClientTlsAuthentication& tls) {
  return std::make_unique<ClientTlsResolvable>(tls);
}
std::unique_ptr<ResolvableFilter> crowdstrike_aidr_resolvable(
    directive::AgentProxyDirectiveFiltersGuardCrowdstrikeAidr& guard) {
  return std::make_unique<CrowdstrikeResolvable>(guard);
}
std::unique_ptr<ResolvableFilter> username_password_resolvable(
    directive::AgentProxyDirectiveFiltersInjectUsernamePassword& credentials) {
  return std::make_unique<UsernamePasswordResolvable>(credentials);
}
std::unique_ptr<ResolvableFilter> edge_function_input_resolvable(std::string& text) {
  return std::make_unique<EdgeFunctionInput>(text);
}

ResolvableFilterList connect_filter_resolvable_filters(
    directive::AgentProxyDirectiveFiltersConnect& connect) {
  ResolvableFilterList out;
  if (connect.client_tls_authentication) {
    out.push_back(client_tls_resolvable(*connect.client_tls_authentication));
  } else {
    kLog.debug("connect filter has no client TLS authentication configured");
  }
  return out;
}

ResolvableFilterList http_inject_resolvable_filters(
    directive::AgentProxyDirectiveFiltersInjectHTTP& inject) {
  ResolvableFilterList out;
  out.push_back(header_filters_resolvable(inject.header_filters));
  if (inject.signature) out.push_back(signature_resolvable(*inject.signature));
  out.push_back(query_param_filters_resolvable(inject.query_param_filters));
  out.push_back(body_filters_resolvable(inject.body_filters));
  return out;
}

ResolvableFilterList directive_resolvable_filters(directive::AgentProxyDirectiveFilters& filters) {
  ResolvableFilterList out;
  if (filters.connect) {
    for (auto& f : connect_filter_resolvable_filters(*filters.connect)) out.push_back(std::move(f));
  }
  if (filters.guard && filters.guard->crowdstrike_aidr) {
    out.push_back(crowdstrike_aidr_resolvable(*filters.guard->crowdstrike_aidr));
  }
  if (auto* http =
          std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(&filters.inject.content)) {
    for (auto& f : http_inject_resolvable_filters(*http)) out.push_back(std::move(f));
  } else if (auto* up = std::get_if<directive::AgentProxyDirectiveFiltersInjectUsernamePassword>(
                 &filters.inject.content)) {
    out.push_back(username_password_resolvable(*up));
  }
  return out;
}

Status check_duplicate_variable_names(const std::vector<std::string>& names) {
  std::unordered_set<std::string_view> seen(names.begin(), names.end());
  if (seen.size() < names.size())
    return message_error("Duplications are detected in variable names");
  return {};
}

std::vector<std::string_view> edge_function_variables(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  for (const auto& n : names) {
    if (types::is_edge_function_variable(n)) out.push_back(n);
  }
  return out;
}

Status apply_credentials_to_filters(ResolvableFilterList& filters,
                                    const std::vector<Credential>& credentials) {
  // Any record of that name with a value counts, not only the first.
  auto supplied = [&](std::string_view name) {
    return std::any_of(credentials.begin(), credentials.end(),
                       [&](const Credential& r) { return r.name == name && r.value; });
  };
  std::vector<std::string> missing;
  for (const auto& f : filters) {
    for (auto& name : f->variables()) {
      if (!supplied(name)) missing.push_back(std::move(name));
    }
  }
  for (auto& f : filters) {
    bool names_missing = false;
    for (const auto& name : f->variables()) {
      if (std::find(missing.begin(), missing.end(), name) != missing.end()) names_missing = true;
    }
    auto ok = f->resolve(credentials);
    if (ok) continue;
    Error message(CredentialsError::Message,
                  "Kestro encountered an error when trying to inject HTTP credentials: " +
                      format_error_chain(ok.error()));
    if (names_missing)
      return std::unexpected(missing_workload_credential(std::move(message), missing));
    return std::unexpected(std::move(message));
  }
  return {};
}

Error missing_workload_credential(Error source, std::vector<std::string> names) {
  std::string text = source.message() + "; missing credential variables: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += names[i];
  }
  return Error(CredentialsError::MissingWorkloadCredential, std::move(text),
               std::make_shared<const Error>(std::move(source)));
}

bool is_missing_workload_credential(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    if (e->is(CredentialsError::MissingWorkloadCredential)) return true;
  }
  return false;
}

}  // namespace kestro::credentials
