#pragma once
// The host part of a workload assessment: host name, machine id, firmware serial number, the
// CrowdStrike sensor and the network interfaces, asked of the parameters' sources one after
// another. A failed source logs a warning (target `kestro_assessment::host`) and leaves its
// field empty or absent; the record is kept in the cache's host slot for an hour, failures
// included, so the sources are asked at most once an hour per cache. The client process's facts
// are added to the record afterwards on every call and never cached with it.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/model.hpp"
#include "assessment/process_facts.hpp"

namespace kestro::assessment {

// The host record; absent only when the parameters hold no host source and no process reader
// (then the process step does not run either). `client`: the process behind the connection, whose
// facts the process step adds (`gather_process_assessment`); `client_executable_hash_requested`:
// the directive collects "client.executable.hash".
boost::asio::awaitable<std::optional<HostAssessment>> gather_host_assessment(
    const AssessmentGatheringParameters& parameters, AssessmentCache& cache,
    std::optional<TimestampedPid> client = std::nullopt,
    bool client_executable_hash_requested = false);

}  // namespace kestro::assessment
