#pragma once
// The host's own facts as this machine keeps them: its network adapters, its name, its machine
// id, its firmware serial number and the domain it belongs to. Every reader here blocks (files,
// sockets, the Kerberos library); callers run them on the blocking pool.
//
// The readers take the root of the file system they read from (the machine's "/" in production,
// a folder of the test's in tests), so that a test decides what each file holds.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestro::platform {

// One address of an adapter with its prefix length.
struct AdapterAddress {
  std::variant<std::array<uint8_t, 4>, std::array<uint8_t, 16>> address;
  uint8_t prefix_length = 0;
};

// One network adapter as the kernel lists it.
struct NetworkAdapter {
  std::string name;
  unsigned index = 0;          // the kernel's interface index
  unsigned hardware_type = 0;  // ARPHRD_* from /sys/class/net/<name>/type; 0 when unreadable
  bool up = false;             // IFF_UP
  bool loopback = false;       // IFF_LOOPBACK or ARPHRD_LOOPBACK
  std::optional<std::array<uint8_t, 6>> hardware_address;  // only when exactly six bytes long
  std::vector<AdapterAddress> addresses;                   // IPv4 and IPv6, in listing order
};

// Every adapter of the machine, down ones included, ordered by interface index. The hardware
// type is read from `sys_class_net`/<name>/type. A failed listing gives the empty list.
std::vector<NetworkAdapter> list_network_adapters(
    const std::filesystem::path& sys_class_net = "/sys/class/net");

// The machine's host name (`gethostname`).
Result<std::string> host_name();

enum class HostFactError {
  NotFound = 1,      // the source does not exist on this machine
  AccessDenied = 2,  // it exists and this user may not read it
  Invalid = 3,       // it holds something else than the fact
  Io = 4,            // any other failure of the system
};
constexpr std::string_view error_domain(HostFactError) { return "platform.host"; }

// The machine id of `<root>/etc/machine-id` (else `<root>/var/lib/dbus/machine-id`): 32
// hexadecimal digits, written as a GUID ("8-4-4-4-12" groups, lower case). Messages follow the
// registry reader's form: the system's text and the code in parentheses, e.g. "The system cannot
// find the file specified. (0x80070002)".
Result<std::string> read_machine_id(const std::filesystem::path& root = "/");

// The firmware serial number of `<root>/sys/class/dmi/id/product_serial`, exactly as stored but
// for one trailing line feed. Absent (no DMI on this machine) is `NotFound`; unreadable (the file
// is root's alone on most machines) is `AccessDenied`.
Result<std::string> read_firmware_serial(const std::filesystem::path& root = "/");

// The machine's domain: the Kerberos library's default realm when one is configured, else the
// DNS domain of the host's canonical name (the part after its first dot). `NotFound` when
// neither is known.
Result<std::string> read_machine_domain();

// The DNS domain of a fully qualified name: "b.c" of "a.b.c"; nothing for a name without a dot
// or with nothing after it.
std::optional<std::string> dns_domain_of(std::string_view fqdn);

}  // namespace kestro::platform
