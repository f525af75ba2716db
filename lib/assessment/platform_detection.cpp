#include "assessment/platform_detection.hpp"

#include <exception>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/logging.hpp"
#include "types/tenant_scope.hpp"

namespace kestro::assessment {
namespace {

namespace asio = boost::asio;
constexpr log::Target kLog{"kestro_assessment::gather"};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the task ended abnormally";
  }
}

// Ends the group at the first probe that answered true; a false answer or a failed task lets the
// other probe go on.
struct FirstTrue {
  asio::cancellation_type_t operator()(const std::exception_ptr& error, bool answer) const {
    return !error && answer ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

CloudPlatformDetector::CloudPlatformDetector(
    std::shared_ptr<const MetadataClient> client, MetadataEndpoints endpoints,
    std::optional<types::AgentProxyDeploymentModel> deployment_model)
    : client_(std::move(client)),
      endpoints_(std::move(endpoints)),
      deployment_model_(deployment_model) {}

asio::awaitable<bool> CloudPlatformDetector::probe_aws_platform(std::string host) const {
  co_return (co_await client_->fetch_imds_token(host)).has_value();
}

asio::awaitable<bool> CloudPlatformDetector::probe_azure_platform(std::string host) const {
  auto url = url::Url::parse("http://" + host + "/metadata/instance?api-version=2021-02-01");
  if (!url) co_return false;
  http::ClientRequest request;
  request.url = std::move(*url);
  (void)request.headers.append("Metadata", "true");  // a valid field
  co_return (co_await client_->send_and_read_text(std::move(request), kAzureMetadataTimeoutMs,
                                                  kAzureMetadataMaxBytes))
      .has_value();
}

asio::awaitable<void> CloudPlatformDetector::determine_cloud_platform() {
  const Clocks& clocks = *client_->clocks();
  {
    auto guard = co_await last_determined_lock_.read();
    if (last_determined_) {
      auto now = clocks.monotonic_now();
      Duration passed =
          now > *last_determined_ ? Duration::from_chrono(now - *last_determined_) : Duration{};
      if (passed <= kRecheckInterval) co_return;
    }
  }
  std::optional<CloudPlatform> found;
  if (deployment_model_ == types::AgentProxyDeploymentModel::EcsFargate ||
      deployment_model_ == types::AgentProxyDeploymentModel::LambdaContainer) {
    found = CloudPlatform::Aws;
  } else {
    auto executor = co_await asio::this_coro::executor;
    // Each probe is a task of its own in the caller's tenant scope.
    auto [order, aws_error, aws, azure_error, azure] =
        co_await asio::experimental::make_parallel_group(
            types::spawn_in_tenant_scope(executor, probe_aws_platform(endpoints_.aws_host),
                                         asio::deferred),
            types::spawn_in_tenant_scope(executor, probe_azure_platform(endpoints_.azure_host),
                                         asio::deferred))
            .async_wait(FirstTrue{}, asio::deferred);
    const std::exception_ptr* errors[] = {&aws_error, &azure_error};
    const bool answers[] = {aws, azure};
    const CloudPlatform platforms[] = {CloudPlatform::Aws, CloudPlatform::Azure};
    for (size_t index : order) {
      if (*errors[index]) {
        // A probe cancelled because the other one answered first is no failure.
        if (found) break;
        kLog.error("Error joining platform determination task: {}", describe(*errors[index]));
        continue;
      }
      if (answers[index]) {
        found = platforms[index];
        break;
      }
    }
  }
  if (found) {
    kLog.info("Detected {} platform.", to_string(*found));
    auto guard = co_await platform_lock_.write();
    platform_ = found;
  }
  auto now = clocks.monotonic_now();
  auto guard = co_await last_determined_lock_.write();
  last_determined_ = now;
  std::lock_guard lock(settled_mutex_);
  if (found) settled_.platform = found;
  settled_.determined_at = now;
  determinations_.store(++settled_.determinations, std::memory_order_release);
}

CloudPlatformDetector::Settled CloudPlatformDetector::settled() const {
  std::lock_guard lock(settled_mutex_);
  return settled_;
}

asio::awaitable<std::optional<CloudPlatform>> CloudPlatformDetector::read_platform() {
  auto guard = co_await platform_lock_.read();
  co_return platform_;
}

asio::awaitable<bool> CloudPlatformDetector::is_platform(CloudPlatform wanted) {
  auto platform = co_await read_platform();
  if (!platform) {
    co_await determine_cloud_platform();
    platform = co_await read_platform();
  }
  co_return platform == wanted;
}

asio::awaitable<bool> CloudPlatformDetector::is_aws_platform() {
  return is_platform(CloudPlatform::Aws);
}

asio::awaitable<bool> CloudPlatformDetector::is_azure_platform() {
  return is_platform(CloudPlatform::Azure);
}

}  // namespace kestro::assessment
