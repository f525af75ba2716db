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
#include "assessment/process_facts.hpp"
#include "base/clock.hpp"
#include "credentials/cache_keys.hpp"
#include "directive/model_collect.hpp"
#include "proxy/exchange/exchange.hpp"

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
//
// A run that gathers nothing beyond the plain run (no environment variable, no executable hash
// requested) first looks for the set that the last such run with the same parameters gave, and
// gives it again without running a stage while nothing that run read can have changed: no entry
// stored in the assessment cache since (and the host facts it read still fresh), no process
// facts stored since (where the parameters read them), no platform determination since and none
// due (no cloud platform found; with one, or with the Kerberos or network attestation stages,
// every run runs), the same trusted token now, and the same operating-system facts read from the
// environment now. Otherwise the stages run in their order, as always.
class GatheringRun final : public AssessmentGathering {
 public:
  GatheringRun(assessment::AssessmentGathererCell& gatherers,
               std::shared_ptr<assessment::AssessmentCache> cache,
               std::shared_ptr<const cli::EnvironmentReading> environment)
      : gatherers_(&gatherers),
        cache_(std::move(cache)),
        environment_(std::move(environment)),
        process_cache_(assessment::process_assessment_cache()) {}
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

  // A run's set with what it read: the counts and the platform answer taken before its stages,
  // and how long the host facts it read and the platform's answer stay as they were.
  struct Reuse {
    assessment::AssessmentGatheringParameters parameters;
    std::optional<TimestampedPid> client;  // only where the parameters read the process facts
    std::shared_ptr<assessment::AssessmentGatherer> gatherer;
    credentials::SharedAssessments set;
    uint64_t cache_stores = 0;
    uint64_t process_stores = 0;
    uint64_t determinations = 0;
    SystemTime host_fresh_until{};
    MonotonicTime platform_recheck_at{};
  };
  static constexpr size_t kReuses = 4;
  // The kept run's set for these parameters and this client, when it is still the answer.
  boost::asio::awaitable<credentials::SharedAssessments> reused(
      const std::optional<TimestampedPid>& process,
      const std::vector<directive::CollectRequest>* collect_requests,
      const assessment::AssessmentGatheringParameters& parameters);
  // Keeps `reuse` in place of the one with its parameters and client, or of the oldest.
  void keep_for_reuse(std::shared_ptr<const Reuse> reuse);

  assessment::AssessmentGathererCell* gatherers_;
  std::shared_ptr<assessment::AssessmentCache> cache_;
  std::shared_ptr<const cli::EnvironmentReading> environment_;
  std::shared_ptr<assessment::ProcessAssessmentCache> process_cache_;  // the process step's
  std::mutex kept_mutex_;
  std::array<credentials::SharedAssessments, kKeptSets> kept_;
  std::mutex reuse_mutex_;
  std::array<std::shared_ptr<const Reuse>, kReuses> reuses_;  // the newest first
};

// The collect requests of a directive's `agent` part, or null without one.
const std::vector<directive::CollectRequest>* agent_collect_requests(
    const directive::AgentProxyDirective& directive);

}  // namespace kestro::proxy
