#include "assessment/azure.hpp"

#include <array>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/random.hpp"
#include "url/url.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kAzureLog{"kestro_assessment::azure"};
constexpr log::Target kGatherLog{"kestro_assessment::gather"};
constexpr log::Target kRunLog{"kestro_assessment"};

constexpr std::string_view kAttestedDocumentPath =
    "/metadata/attested/document?nonce={nonce_val}&api-version=2021-02-01";

}  // namespace

std::string generate_azure_nonce() {
  constexpr uint64_t kLow = 1'000'000'000;
  constexpr uint64_t kSpan = 9'000'000'000;  // values from kLow to kLow + kSpan - 1
  // Draws at or above the last whole multiple of the span are drawn again, so every value is
  // equally likely.
  constexpr uint64_t kLimit = UINT64_MAX - UINT64_MAX % kSpan;
  uint64_t draw = 0;
  do {
    std::array<uint8_t, sizeof draw> bytes{};
    random_bytes(bytes);
    draw = 0;
    for (uint8_t byte : bytes) draw = draw << 8 | byte;
  } while (draw >= kLimit);
  return fmt::format("{}", kLow + draw % kSpan);
}

std::string azure_attested_document_path(std::string_view host, std::string_view nonce) {
  std::string path;
  std::string_view rest = kAttestedDocumentPath;
  constexpr std::string_view kPlaceholder = "{nonce_val}";
  for (size_t at; (at = rest.find(kPlaceholder)) != std::string_view::npos;) {
    path.append(rest.substr(0, at)).append(nonce);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  path.append(rest);
  return fmt::format("http://{}{}", host, path);
}

Gathered<AzureAttestedDocument> AzureMetadataGatherer::fetch_azure_metadata() {
  kAzureLog.info("Getting Azure assessment.");
  std::string nonce = generate_azure_nonce();
  auto url = url::Url::parse(azure_attested_document_path(host_, nonce));
  if (!url) co_return std::unexpected(Error(url.error().kind(), url.error().message()));
  http::ClientRequest request;
  request.url = std::move(*url);
  (void)request.headers.append("Metadata", "true");  // a valid field
  auto text = co_await client_->send_and_read_text(std::move(request), kAzureMetadataTimeoutMs,
                                                   kAzureMetadataMaxBytes);
  if (!text) co_return pass_error(text);
  auto reply = AzureAttestedMetadataResponse::deserialize(*text);
  if (!reply) co_return pass_error(reply);
  co_return AzureAttestedDocument{AzureAttestationMetadata{std::move(*reply), std::move(nonce)}};
}

boost::asio::awaitable<std::optional<AzureAttestedDocument>> gather_azure_assessment(
    std::optional<types::AgentProxyDeploymentModel> deployment_model,
    CloudPlatformDetector& detector, AzureAssessmentGathering& source, RwLocked<RetryBackoff>& gate,
    AssessmentCache& cache) {
  using Model = types::AgentProxyDeploymentModel;
  if (!deployment_model || *deployment_model == Model::EcsFargate ||
      *deployment_model == Model::LambdaContainer)
    co_return std::nullopt;
  if (!co_await detector.is_azure_platform()) co_return std::nullopt;
  if (auto cached = co_await cache.cached_if_unexpired(cache.azure_attested_document))
    co_return cached;
  {
    auto open = co_await gate.read();
    if (!open->should_attempt()) co_return std::nullopt;
  }
  kGatherLog.info("Getting Azure assessment.");
  auto document = co_await source.fetch_azure_metadata();
  {
    auto record = co_await gate.write();
    record->record_attempt(document.has_value());
  }
  if (!document) {
    kRunLog.error("Unable to get Azure attested document: {}",
                  format_error_chain(document.error()));
    co_return std::nullopt;
  }
  co_await cache.store_for(cache.azure_attested_document, *document,
                           AssessmentCache::kSourceLifetime);
  co_return std::move(*document);
}

}  // namespace kestro::assessment
