#include "proxy/assessment_gathering.hpp"

#include <algorithm>

#include "directive/model.hpp"

namespace kestro::proxy {

std::shared_ptr<GatheringRun> GatheringRun::process_wide() {
  return std::make_shared<GatheringRun>(assessment::AssessmentGathererCell::process_wide(),
                                        assessment::AssessmentCache::global(),
                                        cli::process_environment());
}

boost::asio::awaitable<credentials::SharedAssessments> GatheringRun::gather(
    std::optional<TimestampedPid> process,
    const std::vector<directive::CollectRequest>* collect_requests,
    const assessment::AssessmentGatheringParameters& parameters) {
  auto gatherer = co_await gatherers_->get(parameters);
  assessment::Assessments gathered = co_await assessment::gather_assessments(
      cache_, collect_requests, std::move(gatherer), *environment_, parameters, process);
  co_return share(std::move(gathered));
}

credentials::SharedAssessments GatheringRun::take_kept(const assessment::Assessments& assessments) {
  for (size_t i = 0; i < kept_.size() && kept_[i]; ++i) {
    if (kept_[i]->assessments != assessments) continue;
    // The newest first: the sets in use stay, the ones not given for a while drop out.
    std::rotate(kept_.begin(), kept_.begin() + static_cast<ptrdiff_t>(i),
                kept_.begin() + static_cast<ptrdiff_t>(i) + 1);
    return kept_.front();
  }
  return nullptr;
}

credentials::SharedAssessments GatheringRun::share(assessment::Assessments assessments) {
  {
    std::lock_guard lock(kept_mutex_);
    if (auto kept = take_kept(assessments)) return kept;
  }
  // The key forms are made outside the lock; a run that made an equal set meanwhile wins.
  credentials::SharedAssessments made = credentials::share_assessments(std::move(assessments));
  std::lock_guard lock(kept_mutex_);
  if (auto kept = take_kept(made->assessments)) return kept;
  std::move_backward(kept_.begin(), kept_.end() - 1, kept_.end());
  kept_.front() = made;
  return made;
}

const std::vector<directive::CollectRequest>* agent_collect_requests(
    const directive::AgentProxyDirective& directive) {
  return directive.agent ? &directive.agent->collect_requests : nullptr;
}

}  // namespace kestro::proxy
