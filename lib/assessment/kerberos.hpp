#pragma once
// Kerberos attestation: the machine proves its Kerberos identity to the agent controller's HTTP
// service and receives a signed attested document in return.
//
// The exchange is one request: a client security context for "HTTP/<controller host>@<REALM>"
// (GSSAPI's krb5 mechanism, raw krb5 tokens, mutual authentication and confidentiality asked for)
// yields the first token, sent as "Authorization: Negotiate <base64>"; the controller's answer
// token in `WWW-Authenticate` must complete the context (so the controller has proved itself too)
// before the body is read as a `KerberosAssessment`.
//
// Creating the context asks the KDC for a service ticket and blocks: it runs on the blocking
// pool. Completing it is local. Tokens are never logged nor put in an error text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/metadata.hpp"
#include "assessment/model.hpp"
#include "assessment/retry_gate.hpp"
#include "base/async_rwlock.hpp"
#include "base/error.hpp"
#include "url/url.hpp"

namespace kestro::assessment {

// The `expiresAt` of the attested document (standard base64 of a JSON object): a JSON integer
// within the signed 64-bit range, seconds since the Unix epoch. Anything else gives "No field
// 'expiresAt' in decoded JSON".
Result<int64_t> kerberos_document_expiry(const KerberosAssessment& assessment);

// The controller's answer token from the value of its first `WWW-Authenticate` header (none when
// it sent none): the second word of the value split at single spaces, standard base64 with its
// padding. The first word (the scheme) is not looked at.
Result<std::vector<uint8_t>> read_negotiate_answer(std::optional<std::string_view> header_value);

// A client context after its first leg, with the token that leg produced.
struct KerberosClientStart {
  std::unique_ptr<SecurityContext> context;
  std::vector<uint8_t> token;
};

// Creates a client context for `target_principal` ("HTTP/host@REALM") from the default
// credential cache and produces its first token. Blocks (it talks to the KDC). Errors read
// "Unable to initialize Kerberos authentication: <what failed>".
Result<KerberosClientStart> init_kerberos_client_context(std::string_view target_principal);

// Starts client contexts; the standard one runs `init_kerberos_client_context` on the blocking
// pool.
class KerberosContextStarting {
 public:
  virtual ~KerberosContextStarting() = default;
  virtual Gathered<KerberosClientStart> start(std::string target_principal) = 0;
};

class GssapiKerberosContextStarter final : public KerberosContextStarting {
 public:
  Gathered<KerberosClientStart> start(std::string target_principal) override;
};

// Full Unicode upper-casing (the realm of a domain name).
std::string to_upper_full(std::string_view text);

inline constexpr uint64_t kKerberosControllerTimeoutMs = 200;
inline constexpr std::string_view kKerberosDocumentPath = "/api/v1/attested-document/kerberos";

// One authenticated exchange with the agent controller at `controller_url`.
class WindowsKerberosGatherer final : public KerberosAssessmentGathering {
 public:
  WindowsKerberosGatherer(url::Url controller_url, std::shared_ptr<DomainGathering> domain,
                          std::shared_ptr<KerberosContextStarting> contexts,
                          std::shared_ptr<MetadataClient> client);

  Gathered<KerberosAssessment> get() override;

 private:
  url::Url controller_url_;
  std::shared_ptr<DomainGathering> domain_;
  std::shared_ptr<KerberosContextStarting> contexts_;
  std::shared_ptr<MetadataClient> client_;
};

// The Kerberos step of a gathering run: the cached document while fresh; else, when the gate
// allows, one exchange, recorded with the gate and cached until the document's `expiresAt`.
// Nothing when the gate is closed; the exchange's error when it failed.
boost::asio::awaitable<Result<std::optional<KerberosAssessment>>> gather_kerberos_attested_document(
    AssessmentCache& cache, RwLocked<RetryBackoff>& gate, KerberosAssessmentGathering& gatherer);

}  // namespace kestro::assessment
