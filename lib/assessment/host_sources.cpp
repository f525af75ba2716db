#include "assessment/host_sources.hpp"

#include <exception>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/unicode.hpp"
#include "json/record.hpp"

namespace kestro::json {

template <>
struct JsonRecord<assessment::CrowdstrikeFalconAssessment> {
  using T = assessment::CrowdstrikeFalconAssessment;
  static constexpr std::string_view expecting = "struct CrowdstrikeFalconAssessment";
  static constexpr auto fields = std::make_tuple(required("agentId", &T::agent_id));
};

}  // namespace kestro::json

namespace kestro::assessment {
namespace {

enum class BlockingError { Failed = 1 };
constexpr std::string_view error_domain(BlockingError) { return "assessment.blocking"; }

// Runs `read` on the blocking pool; a read that throws becomes an error of the call. The read
// stays in this frame: the job gets a pointer to it (see the coroutine pitfalls of g++ 12).
template <class T, class F>
Gathered<T> on_blocking_pool(F read) {
  F* job = &read;
  std::exception_ptr thrown;
  try {
    co_return co_await spawn_blocking([job] { return (*job)(); });
  } catch (...) {
    thrown = std::current_exception();
  }
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  co_return fail(BlockingError::Failed, fmt::format("the blocking task failed: {}", what));
}

}  // namespace

Gathered<std::string> HostnameGatherer::get() {
  return on_blocking_pool<std::string>([] { return platform::host_name(); });
}

Gathered<std::string> MachineIdGatherer::get() const {
  return on_blocking_pool<std::string>([root = root_] { return platform::read_machine_id(root); });
}

Gathered<std::string> WmiSerialNumberGathering::get() {
  return on_blocking_pool<std::string>([root = root_] {
    SystemWmi connection(root);
    return query_win32_bios(connection);
  });
}

Gathered<std::string> WmiDomainGathering::get() {
  return on_blocking_pool<std::string>([] {
    SystemWmi connection;
    return query_win32_computer_system(connection);
  });
}

std::vector<NetworkInterface> network_interfaces_of(
    std::span<const platform::NetworkAdapter> adapters) {
  std::vector<NetworkInterface> out;
  for (const platform::NetworkAdapter& adapter : adapters) {
    if (adapter.loopback) continue;
    OsNetworkInterface os;
    os.name = adapter.name;
    os.hardware_address = adapter.hardware_address;
    for (const platform::AdapterAddress& address : adapter.addresses) {
      OsNetworkInterface::Network network;
      network.prefix_length = address.prefix_length;
      if (const auto* v4 = std::get_if<std::array<uint8_t, 4>>(&address.address))
        network.address = url::Ipv4Address::from_octets(*v4);
      else
        network.address =
            url::Ipv6Address::from_octets(std::get<std::array<uint8_t, 16>>(address.address));
      os.networks.push_back(network);
    }
    out.push_back(NetworkInterface::from_os_interface(os));
  }
  return out;
}

std::vector<NetworkInterface> list_network_interfaces() {
  auto adapters = platform::list_network_adapters();
  return network_interfaces_of(adapters);
}

Gathered<std::vector<NetworkInterface>> StandardNetworkInterfacesGathering::get() {
  return on_blocking_pool<std::vector<NetworkInterface>>(
      []() -> Result<std::vector<NetworkInterface>> { return list_network_interfaces(); });
}

Result<CrowdstrikeFalconAssessment> crowdstrike_agent_id(const RegistryValue& value) {
  if (value.type != RegistryValue::Type::Binary)
    return fail(CrowdstrikeError::Parse,
                "couldn't parse the CrowdStrike Falcon agent ID in the registry");
  static constexpr char kHex[] = "0123456789abcdef";
  CrowdstrikeFalconAssessment out;
  out.agent_id.reserve(value.bytes.size() * 2);
  for (uint8_t byte : value.bytes) {
    out.agent_id.push_back(kHex[byte >> 4]);
    out.agent_id.push_back(kHex[byte & 0xF]);
  }
  return out;
}

Result<RegistryValue> read_crowdstrike_agent_id() {
  return fail(CrowdstrikeError::Registry,
              fmt::format("Provided path not found: {}", kCrowdstrikeKey));
}

Gathered<CrowdstrikeFalconAssessment> RegistryCrowdstrikeGathering::get() {
  return on_blocking_pool<CrowdstrikeFalconAssessment>([]() -> Result<CrowdstrikeFalconAssessment> {
    auto value = read_crowdstrike_agent_id();
    if (!value) return pass_error(value);
    return crowdstrike_agent_id(*value);
  });
}

Result<CrowdstrikeFalconAssessment> read_crowdstrike_falcon_assessment(std::string_view text) {
  auto read = json::read_json<CrowdstrikeFalconAssessment>(text);
  if (!read) return pass_error(read);
  return std::move(*read);
}

Result<std::string> bytes_to_utf8(std::vector<uint8_t> bytes) {
  const std::string_view text_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto fault = unicode::first_utf8_fault(text_view)) {
    std::string text =
        fault->length ? fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                    *fault->length, fault->index)
                      : fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
    return fail(HostFactsError::InvalidUtf8, std::move(text));
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace kestro::assessment
