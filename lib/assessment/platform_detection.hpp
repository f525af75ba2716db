#pragma once
// Which cloud the agent runs on. A determination asks both metadata services at once (the EC2
// session-token request, the Azure instance document); the first that answers names the
// platform and the other probe is cancelled. A found platform is kept for the detector's life; a
// determination that found none is repeated at most once a minute (monotonic clock). ECS Fargate
// and Lambda deployments are AWS without a probe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/gatherers.hpp"
#include "assessment/metadata.hpp"
#include "base/async_rwlock.hpp"
#include "base/duration.hpp"
#include "types/enumerations.hpp"

namespace kestro::assessment {

class CloudPlatformDetector {
 public:
  static constexpr Duration kRecheckInterval = Duration::from_secs(60);

  CloudPlatformDetector(std::shared_ptr<const MetadataClient> client, MetadataEndpoints endpoints,
                        std::optional<types::AgentProxyDeploymentModel> deployment_model);

  // Runs one determination unless the last one finished at most a minute ago.
  boost::asio::awaitable<void> determine_cloud_platform();
  // Whether the agent runs on AWS (Azure); determines the platform first while none is known.
  boost::asio::awaitable<bool> is_aws_platform();
  boost::asio::awaitable<bool> is_azure_platform();

  // What the determinations so far decided, for a caller that keeps an answer while it cannot
  // have changed: `determinations` counts the finished ones (0: none yet), `determined_at` is
  // when the last one finished. While no platform is found, `is_aws_platform` and
  // `is_azure_platform` answer false without a new determination until
  // `determined_at + kRecheckInterval`.
  struct Settled {
    uint64_t determinations = 0;
    std::optional<CloudPlatform> platform;
    MonotonicTime determined_at{};
  };
  Settled settled() const;
  // `settled().determinations`, without a lock.
  uint64_t determinations() const noexcept {
    return determinations_.load(std::memory_order_acquire);
  }

  // One request each; true when the service answered with a success in time.
  boost::asio::awaitable<bool> probe_aws_platform(std::string host) const;
  boost::asio::awaitable<bool> probe_azure_platform(std::string host) const;

 private:
  boost::asio::awaitable<bool> is_platform(CloudPlatform wanted);
  boost::asio::awaitable<std::optional<CloudPlatform>> read_platform();

  std::shared_ptr<const MetadataClient> client_;
  MetadataEndpoints endpoints_;
  std::optional<types::AgentProxyDeploymentModel> deployment_model_;
  AsyncRwLock platform_lock_;
  std::optional<CloudPlatform> platform_;
  AsyncRwLock last_determined_lock_;
  std::optional<MonotonicTime> last_determined_;
  mutable std::mutex settled_mutex_;
  Settled settled_;  // a copy of the two above with their count
  std::atomic<uint64_t> determinations_{0};
};

}  // namespace kestro::assessment
