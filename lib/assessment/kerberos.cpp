#include "assessment/kerberos.hpp"

#include <exception>

#include <string.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "assessment/network_attestation.hpp"
#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
#include "json/value.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kGatherLog{"kestro_assessment::gather"};

enum class KerberosError {
  Expiry = 1,
  Initialize,
  Complete,
  Domain,
  ControllerUrl,
  Timeout,
  Transport,
  Status,
  Header,
  Document,
  Blocking,
};
constexpr std::string_view error_domain(KerberosError) { return "assessment.kerberos"; }

constexpr std::string_view kIncomplete = "unable to complete security context";

// The library's texts for a status: the major status's messages, then the mechanism's.
std::string gss_status_text(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  auto append = [&out](OM_uint32 code, int type) {
    OM_uint32 context = 0;
    do {
      OM_uint32 ignored = 0;
      gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
      if (GSS_ERROR(gss_display_status(&ignored, code, type, GSS_C_NO_OID, &context, &text))) break;
      if (!out.empty()) out += ": ";
      out.append(static_cast<const char*>(text.value), text.length);
      gss_release_buffer(&ignored, &text);
    } while (context != 0);
  };
  append(major, GSS_C_GSS_CODE);
  if (minor != 0) append(minor, GSS_C_MECH_CODE);
  return out;
}

std::unexpected<Error> init_failure(std::string description) {
  return fail(KerberosError::Initialize,
              fmt::format("Unable to initialize Kerberos authentication: {}", description));
}

gss_OID_desc* krb5_mechanism() { return const_cast<gss_OID_desc*>(gss_mech_krb5); }

constexpr OM_uint32 kRequestedFlags = GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG;

// The client context between its two legs. Owns the credential, the target name and the
// context; releases them whatever the outcome.
class PendingKerberosContext final : public SecurityContext {
 public:
  PendingKerberosContext(gss_cred_id_t credential, gss_name_t target, gss_ctx_id_t context)
      : credential_(credential), target_(target), context_(context) {}
  PendingKerberosContext(const PendingKerberosContext&) = delete;
  PendingKerberosContext& operator=(const PendingKerberosContext&) = delete;
  ~PendingKerberosContext() override { release(); }

  Gathered<std::monostate> complete_context(std::span<const uint8_t> server_token) override {
    co_return complete(server_token);
  }

 private:
  Result<std::monostate> complete(std::span<const uint8_t> server_token) {
    if (context_ == GSS_C_NO_CONTEXT)
      return fail(KerberosError::Complete, std::string(kIncomplete));
    OM_uint32 minor = 0;
    gss_buffer_desc input{server_token.size(), const_cast<uint8_t*>(server_token.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_init_sec_context(
        &minor, credential_, &context_, target_, krb5_mechanism(), kRequestedFlags, 0,
        GSS_C_NO_CHANNEL_BINDINGS, &input, nullptr, &output, nullptr, nullptr);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);  // a final token is never sent
    release();
    if (GSS_ERROR(major) || (major & GSS_S_CONTINUE_NEEDED) != 0)
      return fail(KerberosError::Complete, std::string(kIncomplete));
    return std::monostate{};
  }

  void release() {
    OM_uint32 minor = 0;
    if (context_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
    if (credential_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credential_);
  }

  gss_cred_id_t credential_;
  gss_name_t target_;
  gss_ctx_id_t context_;
};

std::unexpected<Error> header_failure(std::string message) {
  return fail(KerberosError::Header, std::move(message));
}

}  // namespace

Result<int64_t> kerberos_document_expiry(const KerberosAssessment& assessment) {
  auto decoded = decode_base64(assessment.document);
  if (!decoded)
    return fail(KerberosError::Expiry,
                "invalid base64: the document is not padded standard base64");
  auto value = json::parse_json_value(*decoded);
  if (!value) return fail(KerberosError::Expiry, value.error().message());
  const json::JsonObject* object = value->as_object();
  if (object) {
    auto member = object->find("expiresAt");
    if (member != object->end()) {
      if (auto number = member->second.as_number(); number && number->is_integer()) {
        if (auto secs = number->as_i64()) return *secs;
      }
    }
  }
  return fail(KerberosError::Expiry, "No field 'expiresAt' in decoded JSON");
}

Result<std::vector<uint8_t>> read_negotiate_answer(std::optional<std::string_view> value) {
  if (!value)
    return header_failure(
        "WWW-Authenticate header missing when retrieving Kerberos attested document");
  if (!ascii::is_visible_or_blank(*value))
    return header_failure(
        "WWW-Authenticate header contains invalid characters: failed to convert header to a str");
  size_t space = value->find(' ');
  if (space == std::string_view::npos)
    return header_failure("Token is missing from WWW-Authenticate header");
  std::string_view rest = value->substr(space + 1);
  std::string_view word = rest.substr(0, rest.find(' '));
  auto decoded = decode_base64(word);
  if (!decoded)
    return header_failure(
        "Token in WWW-Authenticate header is not valid base64: the token is not padded standard "
        "base64");
  return std::vector<uint8_t>(decoded->begin(), decoded->end());
}

Result<KerberosClientStart> init_kerberos_client_context(std::string_view target_principal) {
  OM_uint32 minor = 0;
  gss_OID_set_desc mechanisms{1, krb5_mechanism()};
  gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms,
                                     GSS_C_INITIATE, &credential, nullptr, nullptr);
  if (GSS_ERROR(major))
    return init_failure(
        fmt::format("acquiring credentials failed: {}", gss_status_text(major, minor)));

  gss_name_t target = GSS_C_NO_NAME;
  gss_buffer_desc name{target_principal.size(), const_cast<char*>(target_principal.data())};
  major = gss_import_name(&minor, &name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &target);
  if (GSS_ERROR(major)) {
    OM_uint32 ignored = 0;
    gss_release_cred(&ignored, &credential);
    return init_failure(
        fmt::format("the target name is not valid: {}", gss_status_text(major, minor)));
  }

  // Owns the handles from here on, released on every path.
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  major = gss_init_sec_context(&minor, credential, &context, target, krb5_mechanism(),
                               kRequestedFlags, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                               nullptr, &output, nullptr, nullptr);
  auto client = std::make_unique<PendingKerberosContext>(credential, target, context);
  std::vector<uint8_t> token(static_cast<const uint8_t*>(output.value),
                             static_cast<const uint8_t*>(output.value) + output.length);
  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, &output);
  if (GSS_ERROR(major))
    return init_failure(
        fmt::format("creating the security context failed: {}", gss_status_text(major, minor)));
  if (token.empty()) return init_failure("the security context produced no token");
  return KerberosClientStart{std::move(client), std::move(token)};
}

Gathered<KerberosClientStart> GssapiKerberosContextStarter::start(std::string target_principal) {
  // The job stays in this frame and the pool gets a pointer to it (a g++ 12 coroutine pitfall
  // with captures moved into a coroutine's arguments).
  auto job = [target = std::move(target_principal)] {
    return init_kerberos_client_context(target);
  };
  auto* pointer = &job;
  std::string what;
  try {
    co_return co_await spawn_blocking([pointer] { return (*pointer)(); });
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  co_return fail(KerberosError::Blocking, fmt::format("the blocking task failed: {}", what));
}

std::string to_upper_full(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

WindowsKerberosGatherer::WindowsKerberosGatherer(url::Url controller_url,
                                                 std::shared_ptr<DomainGathering> domain,
                                                 std::shared_ptr<KerberosContextStarting> contexts,
                                                 std::shared_ptr<MetadataClient> client)
    : controller_url_(std::move(controller_url)),
      domain_(std::move(domain)),
      contexts_(std::move(contexts)),
      client_(std::move(client)) {}

Gathered<KerberosAssessment> WindowsKerberosGatherer::get() {
  auto domain = co_await domain_->get();
  if (!domain)
    co_return fail(KerberosError::Domain, fmt::format("Failed to gather the domain of the host: {}",
                                                      format_error_chain(domain.error())));
  const std::string realm = to_upper_full(*domain);
  if (!controller_url_.host())
    co_return fail(KerberosError::ControllerUrl, "Agent Control URL does not contain a host");
  const std::string target = fmt::format("HTTP/{}@{}", controller_url_.host_text(), realm);

  auto started = co_await contexts_->start(target);
  if (!started) co_return pass_error(started);
  auto url = with_absolute_path(controller_url_, kKerberosDocumentPath);
  if (!url) co_return pass_error(url);
  const std::string shown_url = http::url_for_errors(*url);
  http::ClientRequest request;
  request.url = std::move(*url);
  {
    // The authenticator lives only in the request; the copies made on the way are wiped.
    std::string value = "Negotiate " + encode_base64(std::string_view(
                                           reinterpret_cast<const char*>(started->token.data()),
                                           started->token.size()));
    explicit_bzero(started->token.data(), started->token.size());
    auto appended = request.headers.append("authorization", value, /*sensitive=*/true);
    explicit_bzero(value.data(), value.size());
    if (!appended)
      co_return fail(KerberosError::Transport,
                     "Unable to retrieve Kerberos attested document from the Agent Controller: "
                     "the token cannot be sent in a header");
  }

  const Clocks& clocks = *client_->clocks();
  const Duration limit = metadata_timeout(kKerberosControllerTimeoutMs);
  const MonotonicTime deadline = add_clamped(clocks.monotonic_now(), limit);
  auto response = co_await with_timeout(clocks, limit, client_->http_client()->send(request));
  if (!response)
    co_return fail(KerberosError::Timeout,
                   fmt::format("Timeout reached when retrieving Kerberos attested document from "
                               "the Agent Controller: the request to {} timed out after {} ms",
                               shown_url, kKerberosControllerTimeoutMs));
  if (!*response)
    co_return fail(KerberosError::Transport,
                   fmt::format("Unable to retrieve Kerberos attested document from the Agent "
                               "Controller: {}",
                               format_error_chain(response->error())));
  const uint16_t status = (*response)->head.status;
  if (status < 200 || status > 299)
    co_return fail(KerberosError::Status,
                   fmt::format("Error when retrieving Kerberos attested document from Agent "
                               "Controller. Status code: {}",
                               status));

  auto answer = read_negotiate_answer((*response)->head.headers.first("www-authenticate"));
  if (!answer) co_return pass_error(answer);
  auto completed = co_await started->context->complete_context(*answer);
  if (!completed)
    co_return fail(KerberosError::Complete,
                   fmt::format("Unable to complete the Kerberos security context: {}",
                               format_error_chain(completed.error())));

  Duration remaining = Duration::from_chrono(deadline - clocks.monotonic_now());
  auto body = co_await with_timeout(clocks, remaining, http::collect_body(*(*response)->body));
  if (!body)
    co_return fail(KerberosError::Document,
                   fmt::format("Unable to parse Kerberos attested document: reading the body from "
                               "{} timed out after {} ms",
                               shown_url, kKerberosControllerTimeoutMs));
  if (!*body)
    co_return fail(KerberosError::Document,
                   fmt::format("Unable to parse Kerberos attested document: {}",
                               format_error_chain(body->error())));
  auto document = KerberosAssessment::deserialize((*body)->data);
  if (!document)
    co_return fail(KerberosError::Document,
                   fmt::format("Unable to parse Kerberos attested document: {}",
                               format_error_chain(document.error())));
  co_return std::move(*document);
}

boost::asio::awaitable<Result<std::optional<KerberosAssessment>>> gather_kerberos_attested_document(
    AssessmentCache& cache, RwLocked<RetryBackoff>& gate, KerberosAssessmentGathering& gatherer) {
  if (auto cached = co_await cache.cached_if_unexpired(cache.kerberos_document)) co_return cached;
  {
    auto guard = co_await gate.read();
    if (!guard->should_attempt()) co_return std::nullopt;
  }
  kGatherLog.info("Getting Kestro Kerberos assessment.");
  auto document = co_await gatherer.get();
  {
    auto guard = co_await gate.write();
    guard->record_attempt(document.has_value());
  }
  if (!document) co_return pass_error(document);

  auto expiry = kerberos_document_expiry(*document);
  if (!expiry) {
    kGatherLog.error(
        "Failed to write Kerberos attestation data to cache: Retrieving expiration from Kerberos "
        "attestation document failed, skipping attestation-document caching: {}",
        format_error_chain(expiry.error()));
    co_return std::optional<KerberosAssessment>(std::move(*document));
  }
  std::optional<SystemTime> until;
  if (*expiry >= 0) until = to_system_time(UtcInstant{*expiry, 0});
  if (!until) {
    kGatherLog.error(
        "Failed to write Kerberos attestation data to cache: the document's expiration {} lies "
        "outside the range of the system clock",
        *expiry);
    co_return std::optional<KerberosAssessment>(std::move(*document));
  }
  co_await cache.store_until(cache.kerberos_document, *document, *until);
  co_return std::optional<KerberosAssessment>(std::move(*document));
}

}  // namespace kestro::assessment
