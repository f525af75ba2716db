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

// The key forms of one gathering's assessments and their compact JSON texts, computed once and
// reused for every cache lookup of the requests that carry those assessments.
struct AssessmentKeyForms {
  assessment::AgentAssessment agent;
  std::optional<assessment::WorkloadAssessment> workload;
  std::string agent_json;
  std::string workload_json;  // empty without a workload assessment
  // The credentials key's assessment part: both JSON texts and the token claims (see
  // `CredentialsCacheKey`), and its hash.
  std::string credentials_part;
  size_t credentials_part_hash = 0;

  static AssessmentKeyForms make(const assessment::Assessments& assessments);
};

// One gathering's assessments with their key forms, made once and shared read-only: a request
// that carries a set already made reads its forms, and nothing is serialised again. The forms
// are shared on their own: the credentials cache's keys hold them (and no identity token).
struct GatheredAssessments {
  assessment::Assessments assessments;
  std::shared_ptr<const AssessmentKeyForms> forms;  // of `assessments`
};
using SharedAssessments = std::shared_ptr<const GatheredAssessments>;

// A new shared set: the assessments and their key forms.
SharedAssessments share_assessments(assessment::Assessments assessments);

// The 64-character upper-case hexadecimal SHA-256 of
// "<tenant>:<stack domain>:<request without source port>:<agent form>:<workload form>".
std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const GatheredAssessments& gathered, const types::Tenancy& tenancy);
std::string directive_cache_key(const directive::DirectiveRequest& request,
                                const assessment::Assessments& assessments,
                                const types::Tenancy& tenancy);

// The part of a credentials request that the cache key holds: the directive id, both key forms
// and the collected values (a signing request by its public key only). Immutable. The key forms
// are the gathered set's, shared, not copied (their `credentials_part` is the key's assessment
// part); the collected values are written at construction into a text of their own (lengths
// before contents, so that each text determines its fields). The hash combines the three parts;
// equality compares the hashes, then the parts (the assessment part by pointer first).
class CredentialsCacheKey {
 public:
  // Collect responses that cannot be made into a key part are logged (warning) and left out.
  CredentialsCacheKey(std::string name, const SharedAssessments& gathered,
                      const CollectedValues& collected);
  CredentialsCacheKey(std::string name, const assessment::Assessments& assessments,
                      const CollectedValues& collected);

  const std::string& name() const noexcept { return name_; }
  const AssessmentKeyForms& forms() const noexcept { return *forms_; }
  const std::vector<directive::CollectResponseKey>& collected() const noexcept {
    return collected_;
  }
  size_t hash() const noexcept { return hash_; }

  friend bool operator==(const CredentialsCacheKey& a, const CredentialsCacheKey& b) noexcept {
    return a.hash_ == b.hash_ && a.name_ == b.name_ && a.collected_text_ == b.collected_text_ &&
           (a.forms_ == b.forms_ || a.forms_->credentials_part == b.forms_->credentials_part);
  }

 private:
  std::string name_;
  std::shared_ptr<const AssessmentKeyForms> forms_;
  std::vector<directive::CollectResponseKey> collected_;
  std::string collected_text_;
  size_t hash_ = 0;
};

}  // namespace kestro::credentials
