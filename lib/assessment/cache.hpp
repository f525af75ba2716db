#pragma once
// The assessment cache: the last answer of each slow fact source, kept while fresh, so that a
// gathering run reuses it instead of asking the source again. Eight independent slots, each an
// asynchronous read-write lock around at most one entry; an entry is fresh while its expiry is
// not earlier than the wall clock's now, and an expired one stays until the next store replaces
// it. The cache gathers nothing itself: a run looks a slot up before it asks a source and stores
// what a source answered.
//
// One process-wide cache (`global`) serves the proxy's and the command queue's runs; `create`
// makes an independent one (each proxied exchange, and tests with their own clocks).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "assessment/model.hpp"
#include "base/async_rwlock.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"

namespace kestro::assessment {

template <class T>
struct CachedAssessmentEntry {
  T value;
  SystemTime expires_at;  // the last instant at which the entry is fresh
};

template <class T>
class AssessmentSlot {
 public:
  AssessmentSlot() = default;
  AssessmentSlot(const AssessmentSlot&) = delete;
  AssessmentSlot& operator=(const AssessmentSlot&) = delete;

 private:
  friend class AssessmentCache;
  AsyncRwLock lock_;
  std::optional<CachedAssessmentEntry<T>> entry_;
};

class AssessmentCache {
 public:
  // Lifetimes of the sources whose answers carry no expiry of their own.
  static constexpr Duration kSourceLifetime = Duration::from_secs(3600);
  static constexpr Duration kStsParametersLifetime = Duration::from_secs(840);

  // The process-wide cache, made on first use (on the system clocks); every call shares it.
  static std::shared_ptr<AssessmentCache> global();
  // A new, empty cache whose freshness test reads `clocks`.
  static std::shared_ptr<AssessmentCache> create(
      std::shared_ptr<const Clocks> clocks = system_clocks());

  explicit AssessmentCache(std::shared_ptr<const Clocks> clocks) : clocks_(std::move(clocks)) {}
  AssessmentCache(const AssessmentCache&) = delete;
  AssessmentCache& operator=(const AssessmentCache&) = delete;

  AssessmentSlot<AwsEc2Metadata> aws_ec2_metadata;
  AssessmentSlot<AwsEcsMetadata> aws_ecs_metadata;
  AssessmentSlot<StsGetCallerIdentityRequestParameters> aws_sts_parameters;
  AssessmentSlot<AzureAttestedDocument> azure_attested_document;
  AssessmentSlot<HostAssessment> host_assessment;  // never with process facts
  AssessmentSlot<KerberosAssessment> kerberos_document;
  AssessmentSlot<AwsLambdaInfo> aws_lambda_info;
  AssessmentSlot<AttestedNetIdentityDocument> network_identity_document;

  // A copy of the slot's value while it is fresh; nothing when the slot is empty or expired.
  template <class T>
  boost::asio::awaitable<std::optional<T>> cached_if_unexpired(AssessmentSlot<T>& slot) const {
    auto guard = co_await slot.lock_.read();
    if (!slot.entry_ || slot.entry_->expires_at < clocks_->wall_now()) co_return std::nullopt;
    co_return slot.entry_->value;
  }

  // Replaces the slot's entry, whatever it held.
  template <class T>
  boost::asio::awaitable<void> store_until(AssessmentSlot<T>& slot, T value,
                                           SystemTime expires_at) const {
    auto guard = co_await slot.lock_.write();
    slot.entry_.emplace(CachedAssessmentEntry<T>{std::move(value), expires_at});
    stores_.fetch_add(1, std::memory_order_release);
  }

  // `store_until` with the expiry `lifetime` from now.
  template <class T>
  boost::asio::awaitable<void> store_for(AssessmentSlot<T>& slot, T value,
                                         Duration lifetime) const {
    co_await store_until(slot, std::move(value), add_clamped(clocks_->wall_now(), lifetime));
  }

  // The last instant at which the slot's entry is fresh, expired or not; nothing when empty.
  template <class T>
  boost::asio::awaitable<std::optional<SystemTime>> expiry_of(AssessmentSlot<T>& slot) const {
    auto guard = co_await slot.lock_.read();
    if (!slot.entry_) co_return std::nullopt;
    co_return slot.entry_->expires_at;
  }

  // How many entries have been stored so far, in all slots: a reader that saw one count and
  // sees it again knows that no slot was written in between.
  uint64_t stores() const noexcept { return stores_.load(std::memory_order_acquire); }

  const std::shared_ptr<const Clocks>& clocks() const noexcept { return clocks_; }

 private:
  std::shared_ptr<const Clocks> clocks_;
  mutable std::atomic<uint64_t> stores_{0};
};

}  // namespace kestro::assessment
