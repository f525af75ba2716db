#include "proxy/assessment_gathering.hpp"

#include "directive/model.hpp"

namespace kestro::proxy {

std::shared_ptr<GatheringRun> GatheringRun::process_wide() {
  return std::make_shared<GatheringRun>(assessment::AssessmentGathererCell::process_wide(),
                                        assessment::AssessmentCache::global(),
                                        cli::process_environment());
}

boost::asio::awaitable<assessment::Assessments> GatheringRun::gather(
    std::optional<TimestampedPid> process,
    const std::vector<directive::CollectRequest>* collect_requests,
    const assessment::AssessmentGatheringParameters& parameters) {
  auto gatherer = co_await gatherers_->get(parameters);
  co_return co_await assessment::gather_assessments(cache_, collect_requests, std::move(gatherer),
                                                    *environment_, parameters, process);
}

const std::vector<directive::CollectRequest>* agent_collect_requests(
    const directive::AgentProxyDirective& directive) {
  return directive.agent ? &directive.agent->collect_requests : nullptr;
}

}  // namespace kestro::proxy
