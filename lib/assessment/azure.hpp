#pragma once
// Azure facts: the attested document of the Azure instance metadata service, which signs a nonce
// the agent draws for every request, so the control plane can tell that the report comes from
// that machine and is fresh. The source asks the service; the stage decides whether to ask it
// (deployment model, platform, cache, retry gate) and keeps a document for an hour.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/metadata.hpp"
#include "assessment/platform_detection.hpp"
#include "assessment/retry_gate.hpp"
#include "base/async_rwlock.hpp"
#include "types/enumerations.hpp"

namespace kestro::assessment {

// Ten decimal digits, drawn uniformly from 1000000000 to 9999999999 out of the kernel's random
// source (never a leading zero).
std::string generate_azure_nonce();

// "http://<host>/metadata/attested/document?nonce=<nonce>&api-version=2021-02-01"
std::string azure_attested_document_path(std::string_view host, std::string_view nonce);

// The source that asks the metadata service at `host` ("169.254.169.254"; a loopback stub in
// tests): one GET with `Metadata: true` and a 50 ms deadline per fetch, a fresh nonce each time.
class AzureMetadataGatherer final : public AzureAssessmentGathering {
 public:
  AzureMetadataGatherer(std::shared_ptr<const MetadataClient> client, std::string host)
      : client_(std::move(client)), host_(std::move(host)) {}

  Gathered<AzureAttestedDocument> fetch_azure_metadata() override;

  const std::string& host() const noexcept { return host_; }

 private:
  std::shared_ptr<const MetadataClient> client_;
  std::string host_;
};

// The Azure stage of a gathering run. Nothing (no request, no log line) without a deployment
// model, for ECS Fargate and Lambda, off Azure, or while the gate holds back a retry; a fresh
// cached document as it was fetched; otherwise one fetch, recorded in the gate, a success kept in
// the cache's Azure slot for an hour and a failure logged as "Unable to get Azure attested
// document: <cause>". Never fails.
boost::asio::awaitable<std::optional<AzureAttestedDocument>> gather_azure_assessment(
    std::optional<types::AgentProxyDeploymentModel> deployment_model,
    CloudPlatformDetector& detector, AzureAssessmentGathering& source, RwLocked<RetryBackoff>& gate,
    AssessmentCache& cache);

}  // namespace kestro::assessment
