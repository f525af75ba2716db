#include "proxy/resolution/assessment_gathering.hpp"

#include <algorithm>

#include "assessment/diagnostic.hpp"
#include "assessment/environment.hpp"
#include "directive/model.hpp"

namespace kestro::proxy {

std::shared_ptr<GatheringRun> GatheringRun::process_wide() {
  return std::make_shared<GatheringRun>(assessment::AssessmentGathererCell::process_wide(),
                                        assessment::AssessmentCache::global(),
                                        cli::process_environment());
}

namespace {

bool reads_host_facts(const assessment::AssessmentGatheringParameters& p) {
  return p.hostname_gatherer || p.machine_id_gatherer || p.serial_number_gatherer ||
         p.network_interfaces || p.crowdstrike || p.process_reader;
}

}  // namespace

boost::asio::awaitable<credentials::SharedAssessments> GatheringRun::gather(
    std::optional<TimestampedPid> process,
    const std::vector<directive::CollectRequest>* collect_requests,
    const assessment::AssessmentGatheringParameters& parameters) {
  const bool plain = !assessment::collect_requests_extend_gathering(collect_requests);
  if (plain) {
    if (auto set = co_await reused(process, collect_requests, parameters)) co_return set;
  }
  // Counted before the stages read anything: a store during the run makes its set unfit for
  // reuse.
  const uint64_t cache_stores = cache_->stores();
  const uint64_t process_stores = process_cache_->stores();
  auto gatherer = co_await gatherers_->get(parameters);
  const auto platform = gatherer->platform_detector->settled();
  assessment::Assessments gathered = co_await assessment::gather_assessments(
      cache_, collect_requests, gatherer, *environment_, parameters, process);
  credentials::SharedAssessments set = share(std::move(gathered));
  if (!plain) co_return set;

  // Stages with caches and retry gates of their own run every time.
  if (parameters.kerberos_args.kerberos_attestation_enabled && parameters.agent_controller_url)
    co_return set;
  if (parameters.network_attestation_handle) co_return set;
  if (platform.determinations == 0 || platform.platform) co_return set;
  const bool reads_process = parameters.process_reader && process;
  if (reads_process) {
    // A process whose facts could not be read is read again by the next run.
    const auto& host = set->assessments.workload_assessment;
    if (!host || !host->host || !host->host->process) co_return set;
  }
  std::optional<SystemTime> host_until = co_await cache_->expiry_of(cache_->host_assessment);
  if (!host_until) {
    if (reads_host_facts(parameters)) co_return set;
    host_until = SystemTime::max();
  }
  auto reuse = std::make_shared<Reuse>();
  reuse->cache_stores = cache_stores;
  reuse->process_stores = process_stores;
  reuse->parameters = parameters;
  if (parameters.process_reader) reuse->client = process;
  reuse->gatherer = std::move(gatherer);
  reuse->set = set;
  reuse->determinations = platform.determinations;
  reuse->host_fresh_until = *host_until;
  reuse->platform_recheck_at =
      platform.determined_at + assessment::CloudPlatformDetector::kRecheckInterval.to_chrono();
  keep_for_reuse(std::move(reuse));
  co_return set;
}

boost::asio::awaitable<credentials::SharedAssessments> GatheringRun::reused(
    const std::optional<TimestampedPid>& process,
    const std::vector<directive::CollectRequest>* collect_requests,
    const assessment::AssessmentGatheringParameters& parameters) {
  std::shared_ptr<const Reuse> kept;
  {
    std::lock_guard lock(reuse_mutex_);
    for (const auto& reuse : reuses_) {
      if (reuse && reuse->parameters == parameters &&
          (!parameters.process_reader || reuse->client == process)) {
        kept = reuse;
        break;
      }
    }
  }
  if (!kept) co_return nullptr;
  if (cache_->stores() != kept->cache_stores) co_return nullptr;
  if (parameters.process_reader && process && process_cache_->stores() != kept->process_stores)
    co_return nullptr;
  if (kept->gatherer->platform_detector->determinations() != kept->determinations)
    co_return nullptr;
  if (kept->gatherer->client->clocks()->monotonic_now() > kept->platform_recheck_at)
    co_return nullptr;
  if (cache_->clocks()->wall_now() > kept->host_fresh_until) co_return nullptr;

  // The facts read anew each time: the token and the environment.
  std::optional<assessment::TrustedOidcToken> token;
  if (parameters.trusted_oidc_token) {
    auto fetched = co_await parameters.trusted_oidc_token->get_trusted_oidc_token();
    if (fetched) token = std::move(*fetched);
  }
  const assessment::AgentAssessment& agent = kept->set->assessments.agent_assessment;
  if (!assessment::carries_trusted_token(agent, token)) co_return nullptr;
  if (assessment::gather_os_assessment(
          parameters, assessment::requested_environment_variables(collect_requests),
          *environment_) != agent.os)
    co_return nullptr;
  assessment::log_gathered_assessments(kept->set->assessments);
  co_return kept->set;
}

void GatheringRun::keep_for_reuse(std::shared_ptr<const Reuse> reuse) {
  std::lock_guard lock(reuse_mutex_);
  auto same = std::find_if(reuses_.begin(), reuses_.end() - 1, [&](const auto& kept) {
    return kept && kept->parameters == reuse->parameters && kept->client == reuse->client;
  });
  std::move_backward(reuses_.begin(), same, same + 1);
  reuses_.front() = std::move(reuse);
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
