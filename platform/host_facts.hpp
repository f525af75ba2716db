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
#include <functional>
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

// Where the machine's domain is read from.
struct DomainSources {
  // The host's keytab: a realm of a "host/<name>" principal in it is one the host is joined to.
  std::filesystem::path keytab = "/etc/krb5.keytab";
  // sssd's configuration (which realmd writes when it joins the host to a realm).
  std::filesystem::path sssd_conf = "/etc/sssd/sssd.conf";
  // The host's fully qualified name; empty means the canonical name of `host_name()` as the
  // resolver gives it, else the host name itself.
  std::function<Result<std::string>()> fqdn;

  // The same files under `root` (a test's folder; "/" is the machine's).
  static DomainSources under(const std::filesystem::path& root);
};

// The machine's domain: the realm this host is joined to (a host principal of the keytab, else
// the realm sssd is configured for), else the DNS domain of the host's fully qualified name (the
// part after its first dot). A realm configured only as the Kerberos library's default
// (`default_realm` of krb5.conf, a sample on a fresh install) says nothing about the host and
// does not count. `NotFound` when nothing is known.
Result<std::string> read_machine_domain(const DomainSources& sources = {});

// The realm of the first "host/<name>" principal in the keytab at `path`, if any. A keytab that
// is missing, unreadable (it is root's alone on most machines) or not a keytab gives nothing.
std::optional<std::string> keytab_host_realm(const std::filesystem::path& path);

// The Kerberos realm of sssd's configuration text: the `krb5_realm` of a [domain/...] section,
// else for an "ad" or "ipa" identity provider its `ad_domain`/`ipa_domain` (else the section's
// name) in upper case. Domains listed by [sssd] `domains` come first, in their order.
std::optional<std::string> sssd_realm(std::string_view conf);

// The DNS domain of a fully qualified name: "b.c" of "a.b.c"; nothing for a name without a dot
// or with nothing after it.
std::optional<std::string> dns_domain_of(std::string_view fqdn);

}  // namespace kestro::platform
