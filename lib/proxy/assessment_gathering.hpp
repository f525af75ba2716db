#pragma once
// What the proxy needs of the assessment gathering run: the assessments of one connection's
// client, as a shared set with their cache-key forms. `GatheringRun` is the run itself (the
// process's gatherer and assessment cache); tests put fakes of the interface in its place.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/environment.hpp"
#include "assessment/gathering_run.hpp"
#include "assessment/model.hpp"
#include "credentials/cache_keys.hpp"
#include "directive/model_collect.hpp"
#include "proxy/exchange.hpp"

namespace kestro::proxy {

class AssessmentGathering {
 public:
  virtual ~AssessmentGathering() = default;
  // `collect_requests`: those of the served directive's `agent` part; null for callers that
  // serve no directive (directive resolution, certificate fetches).
  virtual boost::asio::awaitable<credentials::SharedAssessments> gather(
      std::optional<TimestampedPid> process,
      const std::vector<directive::CollectRequest>* collect_requests,
      const assessment::AssessmentGatheringParameters& parameters) = 0;
};

// The workload-side gathering run (`assessment::gather_assessments`) with the gatherer of
// `gatherers` (made on first use), the cache and the environment given. The sets it gave last
// are kept (a few, the newest first): a run whose assessments equal one of them gives that set
// again, its key forms made once.
class GatheringRun final : public AssessmentGathering {
 public:
  GatheringRun(assessment::AssessmentGathererCell& gatherers,
               std::shared_ptr<assessment::AssessmentCache> cache,
               std::shared_ptr<const cli::EnvironmentReading> environment)
      : gatherers_(&gatherers), cache_(std::move(cache)), environment_(std::move(environment)) {}
  // The process's: its gatherer, the process-wide cache and the process environment.
  static std::shared_ptr<GatheringRun> process_wide();

  boost::asio::awaitable<credentials::SharedAssessments> gather(
      std::optional<TimestampedPid> process,
      const std::vector<directive::CollectRequest>* collect_requests,
      const assessment::AssessmentGatheringParameters& parameters) override;

 private:
  static constexpr size_t kKeptSets = 4;
  // The kept set equal to `assessments`, or a new one kept in place of the oldest.
  credentials::SharedAssessments share(assessment::Assessments assessments);
  // With `kept_mutex_` held: the kept set equal to `assessments`, moved to the front, or null.
  credentials::SharedAssessments take_kept(const assessment::Assessments& assessments);

  assessment::AssessmentGathererCell* gatherers_;
  std::shared_ptr<assessment::AssessmentCache> cache_;
  std::shared_ptr<const cli::EnvironmentReading> environment_;
  std::mutex kept_mutex_;
  std::array<credentials::SharedAssessments, kKeptSets> kept_;
};

// The collect requests of a directive's `agent` part, or null without one.
const std::vector<directive::CollectRequest>* agent_collect_requests(
    const directive::AgentProxyDirective& directive);

}  // namespace kestro::proxy
