#pragma once
// The host part of a workload assessment: host name, machine id, firmware serial number, the
// CrowdStrike sensor and the network interfaces, asked of the parameters' sources one after
// another. A failed source logs a warning (target `kestro_assessment::host`) and leaves its
// field empty or absent; the record is kept in the cache's host slot for an hour, failures
// included, so the sources are asked at most once an hour per cache.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/model.hpp"

namespace kestro::assessment {

// The host record; absent only when the parameters hold no host source and no process reader.
// `client_executable_hash_requested`: the directive collects "client.executable.hash", which
// needs process facts; without a process reader that is a warning on every call.
boost::asio::awaitable<std::optional<HostAssessment>> gather_host_assessment(
    const AssessmentGatheringParameters& parameters, AssessmentCache& cache,
    bool client_executable_hash_requested = false);

}  // namespace kestro::assessment
