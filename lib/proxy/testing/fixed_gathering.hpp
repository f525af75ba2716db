#pragma once
// A gathering for proxy tests and the in-process load proxy: the same shared set of assessments
// for every connection, nothing asked of any metadata service. Counts its calls and keeps the
// collect requests of the last one.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "proxy/resolution/assessment_gathering.hpp"

namespace kestro::proxy::testing {

class FixedAssessmentGathering final : public AssessmentGathering {
 public:
  explicit FixedAssessmentGathering(assessment::Assessments assessments = {})
      : assessments_(credentials::share_assessments(std::move(assessments))) {}
  boost::asio::awaitable<credentials::SharedAssessments> gather(
      std::optional<TimestampedPid>, const std::vector<directive::CollectRequest>* collect_requests,
      const assessment::AssessmentGatheringParameters&) override {
    ++calls;
    {
      std::lock_guard lock(mutex_);
      last_collect_ = collect_requests ? std::optional(*collect_requests) : std::nullopt;
    }
    co_return assessments_;
  }
  std::optional<std::vector<directive::CollectRequest>> last_collect_requests() const {
    std::lock_guard lock(mutex_);
    return last_collect_;
  }
  std::atomic<int> calls{0};

 private:
  credentials::SharedAssessments assessments_;
  mutable std::mutex mutex_;
  std::optional<std::vector<directive::CollectRequest>> last_collect_;
};

}  // namespace kestro::proxy::testing
