#pragma once
// The keys of the directive and credentials caches and the assessment key forms they are made
// from: copies of the agent and workload assessments without the facts that change from request
// to request for the same client (identity tokens, the authorization chain, the client process's
// pid and executable hash).
//
// The two keys differ on purpose: the directive key hashes JSON texts (so a token assessment
// counts only by its presence), the credentials key compares records (so `iss`, `aud` and `sub`
// of a token count).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assessment/model.hpp"
#include "directive/csr.hpp"
#include "directive/request.hpp"
#include "types/tenancy.hpp"

namespace kestro::credentials {

// The collect responses gathered for one request (absent when there are none).
using CollectedValues = std::shared_ptr<const std::vector<directive::CollectResponse>>;

assessment::AgentAssessment agent_assessment_key_form(const assessment::Assessments& assessments);
std::optional<assessment::WorkloadAssessment> workload_assessment_key_form(
    const assessment::Assessments& assessments);

// The key forms of one exchange's assessments and their compact JSON texts, computed once and
// reused for every cache lookup of the exchange (the assessments do not change within it).
struct AssessmentKeyForms {
  assessment::AgentAssessment agent;
  std::optional<assessment::WorkloadAssessment> workload;
  std::string agent_json;
  std::string workload_json;  // empty without a workload assessment
  std::string debug_text;     // the assessments' diagnostic text; only made with debug logging on

  static AssessmentKeyForms make(const assessment::Assessments& assessments);
};

// The 64-character upper-case hexadecimal SHA-256 of
// "<tenant>:<stack domain>:<request without source port>:<agent form>:<workload form>".
std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const AssessmentKeyForms& forms, const types::Tenancy& tenancy);
std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const assessment::Assessments& assessments,
                                const types::Tenancy& tenancy);

// The part of a credentials request that the cache key holds: the directive id, both key forms
// and the collected values (a signing request by its public key only). Immutable. At
// construction every field is written once into one key text (lengths before contents, so the
// text determines the fields) and hashed; equality compares the hashes, then the texts.
class CredentialsCacheKey {
 public:
  // Collect responses that cannot be made into a key part are logged (warning) and left out.
  CredentialsCacheKey(std::string name, const assessment::Assessments& assessments,
                      const CollectedValues& collected);
  CredentialsCacheKey(std::string name, const AssessmentKeyForms& forms,
                      const CollectedValues& collected);

  const std::string& name() const noexcept { return name_; }
  const assessment::AgentAssessment& agent() const noexcept { return agent_; }
  const std::optional<assessment::WorkloadAssessment>& workload() const noexcept {
    return workload_;
  }
  const std::vector<directive::CollectResponseKey>& collected() const noexcept {
    return collected_;
  }
  size_t hash() const noexcept { return hash_; }

  friend bool operator==(const CredentialsCacheKey& a, const CredentialsCacheKey& b) noexcept {
    return a.hash_ == b.hash_ && a.text_ == b.text_;
  }

 private:
  void finish(const CollectedValues& collected, std::string_view agent_json,
              std::string_view workload_json);

  std::string name_;
  assessment::AgentAssessment agent_;
  std::optional<assessment::WorkloadAssessment> workload_;
  std::vector<directive::CollectResponseKey> collected_;
  std::string text_;
  size_t hash_ = 0;
};

}  // namespace kestro::credentials
