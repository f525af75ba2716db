#include <fmt/format.h>

#include "assessment/model.hpp"

namespace kestro::assessment {

NetworkInterface NetworkInterface::from_os_interface(const OsNetworkInterface& interface) {
  NetworkInterface out;
  out.name = interface.name;
  if (const auto& mac = interface.hardware_address) {
    out.mac_address = fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", (*mac)[0], (*mac)[1],
                                  (*mac)[2], (*mac)[3], (*mac)[4], (*mac)[5]);
  }
  for (const auto& network : interface.networks) {
    if (const auto* v4 = std::get_if<url::Ipv4Address>(&network.address)) {
      out.ipv4_addresses.push_back(*v4);
    } else {
      out.ipv6_addresses.push_back(std::get<url::Ipv6Address>(network.address));
    }
  }
  return out;
}

}  // namespace kestro::assessment
