#include "assessment/host_gathering.hpp"

#include "base/debug_text.hpp"
#include "base/logging.hpp"

namespace kestro::assessment {
namespace {

constexpr log::Target kLog{"kestro_assessment::host"};

// An error as its debug rendering shows it: the text in double quotes, escaped.
std::string debug_rendering(const Error& error) {
  std::string out;
  append_debug_quoted(out, format_error_chain(error));
  return out;
}

}  // namespace

boost::asio::awaitable<std::optional<HostAssessment>> gather_host_assessment(
    const AssessmentGatheringParameters& parameters, AssessmentCache& cache,
    std::optional<TimestampedPid> client, bool client_executable_hash_requested) {
  auto& slot = cache.host_assessment;
  std::optional<HostAssessment> host = co_await cache.cached_if_unexpired(slot);
  if (!host) {
    const auto& p = parameters;
    if (!p.hostname_gatherer && !p.machine_id_gatherer && !p.serial_number_gatherer &&
        !p.network_interfaces && !p.crowdstrike && !p.process_reader)
      co_return std::nullopt;
    HostAssessment facts;
    if (p.hostname_gatherer) {
      auto name = co_await p.hostname_gatherer->get();
      if (name)
        facts.hostname = std::move(*name);
      else
        kLog.warn("failed to read hostname, {}", debug_rendering(name.error()));
    }
    if (p.machine_id_gatherer) {
      auto id = co_await p.machine_id_gatherer->get();
      if (id)
        facts.machine_id = std::move(*id);
      else
        kLog.warn("failed to read machine-id, {}", debug_rendering(id.error()));
    }
    if (p.serial_number_gatherer) {
      auto serial = co_await p.serial_number_gatherer->get();
      if (serial)
        facts.system_serial_number = std::move(*serial);
      else
        kLog.warn("Unable to retrieve the system serial number; Cause: {}",
                  format_error_chain(serial.error()));
    }
    if (p.crowdstrike) {
      kLog.info("Attempting to retrieve CrowdStrike Falcon agent information.");
      auto sensor = co_await p.crowdstrike->get();
      if (sensor) {
        kLog.info("Retrieved CrowdStrike Falcon agent information.");
        facts.sensors = SensorAssessments{std::move(*sensor)};
      } else {
        kLog.warn("Unable to retrieve CrowdStrike Falcon agent information; Cause: {}",
                  format_error_chain(sensor.error()));
      }
    }
    if (p.network_interfaces) {
      auto interfaces = co_await p.network_interfaces->get();
      if (interfaces)
        facts.network_interfaces = std::move(*interfaces);
      else
        kLog.warn("Failed to read network interfaces, {}", debug_rendering(interfaces.error()));
    }
    // The hour counts from the end of the gathering.
    co_await cache.store_for(slot, facts, AssessmentCache::kSourceLifetime);
    host = std::move(facts);
  }
  co_await gather_process_assessment(*host, client, client_executable_hash_requested, parameters);
  co_return host;
}

}  // namespace kestro::assessment
