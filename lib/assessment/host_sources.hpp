#pragma once
// The host-fact sources this program installs, on this platform's readers. Each one does its
// blocking work on the runtime's blocking pool and keeps no state between calls (the host
// gathering caches their answers).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assessment/gatherers.hpp"
#include "assessment/model.hpp"
#include "assessment/wmi.hpp"
#include "platform/host_facts.hpp"

namespace kestro::assessment {

// The host name (`gethostname`).
class HostnameGatherer final : public HostnameGathering {
 public:
  Gathered<std::string> get() override;
};

// The firmware serial number, through the management-query layer.
class WmiSerialNumberGathering final : public SerialNumberGathering {
 public:
  explicit WmiSerialNumberGathering(std::filesystem::path root = "/") : root_(std::move(root)) {}
  Gathered<std::string> get() override;

 private:
  std::filesystem::path root_;
};

// The machine's domain, through the management-query layer.
class WmiDomainGathering final : public DomainGathering {
 public:
  Gathered<std::string> get() override;
};

// The interfaces a report lists: every adapter but the loopback ones, down ones included, in
// interface-index order. A listing that fails gives the empty list.
std::vector<NetworkInterface> network_interfaces_of(
    std::span<const platform::NetworkAdapter> adapters);
std::vector<NetworkInterface> list_network_interfaces();

class StandardNetworkInterfacesGathering final : public NetworkInterfacesGathering {
 public:
  Gathered<std::vector<NetworkInterface>> get() override;
};

// A registry value as the sensor's key holds it.
struct RegistryValue {
  enum class Type : uint8_t {
    None,
    Sz,
    ExpandSz,
    Binary,
    Dword,
    DwordBigEndian,
    Link,
    MultiSz,
    ResourceList,
    FullResourceDescriptor,
    ResourceRequirementsList,
    Qword
  };
  Type type = Type::None;
  std::vector<uint8_t> bytes;
};

enum class CrowdstrikeError { Registry = 1, Parse = 2 };
constexpr std::string_view error_domain(CrowdstrikeError) { return "assessment.crowdstrike"; }

inline constexpr std::string_view kCrowdstrikeKey =
    R"(SYSTEM\CurrentControlSet\Services\CSAgent\Sim)";
inline constexpr std::string_view kCrowdstrikeValue = "AG";

// The sensor's agent id: a binary value's bytes in lower-case hexadecimal; any other type fails
// with "couldn't parse the CrowdStrike Falcon agent ID in the registry".
Result<CrowdstrikeFalconAssessment> crowdstrike_agent_id(const RegistryValue& value);

// The sensor's registry value. This platform has no such registry key: every reading fails with
// "Provided path not found: SYSTEM\CurrentControlSet\Services\CSAgent\Sim", as on a host without
// the sensor.
Result<RegistryValue> read_crowdstrike_agent_id();

class RegistryCrowdstrikeGathering final : public CrowdstrikeGathering {
 public:
  Gathered<CrowdstrikeFalconAssessment> get() override;
};

// Reads the record from its JSON form ({"agentId": text}, or the one-element array); a value of
// the wrong shape fails with the reading error, whose expectation reads
// "struct CrowdstrikeFalconAssessment".
Result<CrowdstrikeFalconAssessment> read_crowdstrike_falcon_assessment(std::string_view text);

enum class HostFactsError { InvalidUtf8 = 1 };
constexpr std::string_view error_domain(HostFactsError) { return "assessment.host"; }

// The bytes as text, unchanged. Bytes that are not UTF-8 fail with the decoding error
// (`HostFactsError::InvalidUtf8`): "invalid utf-8 sequence of <n> bytes from index <i>", or
// "incomplete utf-8 byte sequence from index <i>" when the bytes end inside a character.
Result<std::string> bytes_to_utf8(std::vector<uint8_t> bytes);

}  // namespace kestro::assessment
