#include "credentials/cache_keys.hpp"

#include <functional>

#include "assessment/diagnostic.hpp"
#include "aws/crypto.hpp"
#include "base/ascii.hpp"
#include "base/logging.hpp"
#include "types/overloaded.hpp"

namespace kestro::credentials {

namespace {

constexpr log::Target kDirectiveLog{"kestro_caching::directive_cache"};
constexpr log::Target kCredentialsLog{"kestro_caching::credentials_cache"};

void strip_token(std::optional<assessment::OidcTokenWorkloadAssessment>& token) {
  if (token) token = token->without_identity_token();
}

// Every variable-length field goes in with its length first, so that the text determines the
// fields: two keys have equal texts exactly when their fields are equal.
void append_field(std::string& out, std::string_view text) {
  uint64_t n = text.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(text);
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    out += '\1';
    append_field(out, *text);
  } else {
    out += '\0';
  }
}

void append_token_claims(std::string& out,
                         const std::optional<assessment::OidcTokenWorkloadAssessment>& token) {
  if (!token) {
    out += '\2';
    return;
  }
  out += '\3';
  append_optional(out, token->iss);
  append_optional(out, token->aud);
  append_optional(out, token->sub);
}

// The credentials key's assessment part: every field in order; the JSON texts cover the key
// forms except the token claims, added after them.
std::string credentials_key_part(const AssessmentKeyForms& forms) {
  std::string text;
  text.reserve(forms.agent_json.size() + forms.workload_json.size() + 128);
  append_field(text, forms.agent_json);
  append_token_claims(text, forms.agent.github);
  append_token_claims(text, forms.agent.gitlab);
  append_token_claims(text, forms.agent.gcp);
  append_token_claims(text, forms.agent.terraform);
  append_token_claims(text, forms.agent.oidc);
  text += forms.workload ? '\1' : '\0';
  append_field(text, forms.workload_json);
  return text;
}

}  // namespace

assessment::AgentAssessment agent_assessment_key_form(const assessment::Assessments& assessments) {
  assessment::AgentAssessment form = assessments.agent_assessment;
  strip_token(form.github);
  strip_token(form.gitlab);
  strip_token(form.gcp);
  strip_token(form.terraform);
  strip_token(form.oidc);
  form.authorization_chain.reset();
  return form;
}

std::optional<assessment::WorkloadAssessment> workload_assessment_key_form(
    const assessment::Assessments& assessments) {
  if (!assessments.workload_assessment) return std::nullopt;
  assessment::WorkloadAssessment form = *assessments.workload_assessment;
  if (form.host && form.host->process) {
    form.host->process->pid = 0;
    form.host->process->exe_hash.reset();
  }
  return form;
}

AssessmentKeyForms AssessmentKeyForms::make(const assessment::Assessments& assessments) {
  AssessmentKeyForms forms;
  forms.agent = agent_assessment_key_form(assessments);
  forms.workload = workload_assessment_key_form(assessments);
  forms.agent.serialize(forms.agent_json);
  if (forms.workload) {
    // The writer takes the pair; the agent half is not read.
    assessment::Assessments pair;
    pair.workload_assessment = forms.workload;
    forms.workload_json = assessment::WorkloadAssessment::to_json_string(pair);
  }
  forms.credentials_part = credentials_key_part(forms);
  forms.credentials_part_hash = std::hash<std::string_view>{}(forms.credentials_part);
  return forms;
}

SharedAssessments share_assessments(assessment::Assessments assessments) {
  auto gathered = std::make_shared<GatheredAssessments>();
  gathered->forms =
      std::make_shared<const AssessmentKeyForms>(AssessmentKeyForms::make(assessments));
  gathered->assessments = std::move(assessments);
  return gathered;
}

std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const GatheredAssessments& gathered,
                                const types::Tenancy& tenancy) {
  const AssessmentKeyForms& forms = *gathered.forms;
  std::string text;
  text.reserve(tenancy.tenant.size() + tenancy.stack_domain.size() + forms.agent_json.size() +
               forms.workload_json.size() + 256);
  text += tenancy.tenant;
  text += ':';
  text += tenancy.stack_domain;
  text += ':';
  serialize_directive_request(request.without_source_port(), text);
  text += ':';
  text += forms.agent_json;
  text += ':';
  text += forms.workload_json;

  aws::Digest digest = aws::sha256(text);
  constexpr const char* kHex = ascii::kHexUpper;
  std::string key(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    key[2 * i] = kHex[digest[i] >> 4];
    key[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  if (log::enabled(log::Level::Debug)) {
    kDirectiveLog.debug("Hashed {} using SHA256 => {}",
                        assessment::diagnostic_text(gathered.assessments), key);
  }
  return key;
}

std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const assessment::Assessments& assessments,
                                const types::Tenancy& tenancy) {
  return directive_cache_key(request, *share_assessments(assessments), tenancy);
}

CredentialsCacheKey::CredentialsCacheKey(std::string name,
                                         const assessment::Assessments& assessments,
                                         const CollectedValues& collected)
    : CredentialsCacheKey(std::move(name), share_assessments(assessments), collected) {}

CredentialsCacheKey::CredentialsCacheKey(std::string name, const SharedAssessments& gathered,
                                         const CollectedValues& collected)
    : name_(std::move(name)), forms_(gathered->forms) {
  if (collected) {
    collected_.reserve(collected->size());
    for (const auto& response : *collected) {
      auto part = directive::parse_csr_collect_response(response);
      if (!part) {
        kCredentialsLog.warn("Failed to generate cache key from collect response: {}",
                             format_error_chain(part.error()));
        continue;
      }
      collected_.push_back(std::move(*part));
    }
  }

  std::string& text = collected_text_;
  uint64_t parts = collected_.size();
  text.append(reinterpret_cast<const char*>(&parts), sizeof parts);
  for (const auto& part : collected_) {
    std::visit(types::Overloaded{
                   [&](const types::CollectedHttpData& http) {
                     text += '\4';
                     append_field(text, types::json_name(http.type));
                     uint64_t segments = http.path.segments.size();
                     text.append(reinterpret_cast<const char*>(&segments), sizeof segments);
                     for (const auto& segment : http.path.segments) append_field(text, segment);
                     append_optional(text, http.value);
                   },
                   [&](const std::vector<uint8_t>& public_key) {
                     text += '\5';
                     append_field(text,
                                  std::string_view(reinterpret_cast<const char*>(public_key.data()),
                                                   public_key.size()));
                   },
               },
               part.kind);
  }
  size_t h = std::hash<std::string_view>{}(name_);
  for (size_t part :
       {forms_->credentials_part_hash, std::hash<std::string_view>{}(collected_text_)}) {
    h ^= part + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  hash_ = h;
}

}  // namespace kestro::credentials
