#include "platform/host_facts.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <krb5.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestro::platform {
namespace {

// The files read here are a few bytes long (sysfs reports them as one page).
constexpr size_t kMaxFactFile = 4096;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A small regular file, read whole: a FIFO, a device or anything larger than the cap is refused
// rather than waited on or read without end.
Result<std::string> read_small_file(const std::filesystem::path& path,
                                    size_t limit = kMaxFactFile) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR)
      return fail(HostFactError::NotFound, "The system cannot find the file specified.");
    if (error == EACCES || error == EPERM)
      return fail(HostFactError::AccessDenied, "Access is denied.");
    return fail(HostFactError::Io, std::strerror(error));
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(HostFactError::Io, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail(HostFactError::Invalid, "The data is invalid.");
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if (error == EACCES || error == EPERM)
        return fail(HostFactError::AccessDenied, "Access is denied.");
      return fail(HostFactError::Io, std::strerror(error));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > limit)
      return fail(HostFactError::Invalid, "The data is invalid.");
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The registry reader's form of a failure: the system's text and the code in parentheses.
Error with_code(const Error& error) {
  std::string_view code = "0x80004005";
  if (error.is(HostFactError::NotFound)) code = "0x80070002";
  if (error.is(HostFactError::AccessDenied)) code = "0x80070005";
  if (error.is(HostFactError::Invalid)) code = "0x8007000D";
  return Error(error.kind(), fmt::format("{} ({})", error.message(), code));
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

uint8_t prefix_length(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return 0;
  }
  unsigned bits = 0;
  for (size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(std::popcount(bytes[i]));
  return static_cast<uint8_t>(bits);
}

unsigned read_hardware_type(const std::filesystem::path& sys_class_net, const std::string& name) {
  // An interface name never holds a slash (the kernel refuses one), so it names one entry.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return 0;
  auto text = read_small_file(sys_class_net / name / "type");
  if (!text) return 0;
  unsigned type = 0;
  std::string_view digits(*text);
  while (!digits.empty() && is_space(digits.back())) digits.remove_suffix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return type;
}

}  // namespace

std::vector<NetworkAdapter> list_network_adapters(const std::filesystem::path& sys_class_net) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetworkAdapter> adapters;
  std::map<std::string, size_t, std::less<>> by_name;
  auto adapter_of = [&](const ifaddrs& entry) -> NetworkAdapter& {
    auto [it, inserted] = by_name.try_emplace(entry.ifa_name, adapters.size());
    if (inserted) {
      NetworkAdapter adapter;
      adapter.name = entry.ifa_name;
      adapter.index = ::if_nametoindex(entry.ifa_name);
      adapters.push_back(std::move(adapter));
    }
    NetworkAdapter& adapter = adapters[it->second];
    adapter.up = adapter.up || (entry.ifa_flags & IFF_UP) != 0;
    adapter.loopback = adapter.loopback || (entry.ifa_flags & IFF_LOOPBACK) != 0;
    return adapter;
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetworkAdapter& adapter = adapter_of(*entry);
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      if (link->sll_halen == 6) {
        std::array<uint8_t, 6> mac{};
        std::memcpy(mac.data(), link->sll_addr, mac.size());
        adapter.hardware_address = mac;
      }
    } else if (address->sa_family == AF_INET) {
      std::array<uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
      adapter.addresses.push_back({bytes, prefix_length(entry->ifa_netmask)});
    } else if (address->sa_family == AF_INET6) {
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
      adapter.addresses.push_back({bytes, prefix_length(entry->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  for (NetworkAdapter& adapter : adapters) {
    adapter.hardware_type = read_hardware_type(sys_class_net, adapter.name);
    if (adapter.hardware_type == ARPHRD_LOOPBACK) adapter.loopback = true;
  }
  std::stable_sort(
      adapters.begin(), adapters.end(),
      [](const NetworkAdapter& a, const NetworkAdapter& b) { return a.index < b.index; });
  return adapters;
}

Result<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0)
    return fail(HostFactError::Io, fmt::format("gethostname failed: {}", std::strerror(errno)));
  return std::string(name);
}

Result<std::string> read_machine_id(const std::filesystem::path& root) {
  auto text = read_small_file(root / "etc/machine-id");
  if (!text && text.error().is(HostFactError::NotFound))
    text = read_small_file(root / "var/lib/dbus/machine-id");
  if (!text) return std::unexpected(with_code(text.error()));
  std::string_view id(*text);
  while (!id.empty() && is_space(id.front())) id.remove_prefix(1);
  while (!id.empty() && is_space(id.back())) id.remove_suffix(1);
  bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (!hex)
    return std::unexpected(with_code(Error(HostFactError::Invalid, "The data is invalid.")));
  std::string guid;
  guid.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) guid.push_back('-');
    char c = id[i];
    guid.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return guid;
}

Result<std::string> read_firmware_serial(const std::filesystem::path& root) {
  auto text = read_small_file(root / "sys/class/dmi/id/product_serial");
  if (!text) return text;
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

std::optional<std::string> dns_domain_of(std::string_view fqdn) {
  auto dot = fqdn.find('.');
  if (dot == std::string_view::npos || dot + 1 >= fqdn.size()) return std::nullopt;
  return std::string(fqdn.substr(dot + 1));
}

DomainSources DomainSources::under(const std::filesystem::path& root) {
  DomainSources sources;
  sources.keytab = root / "etc/krb5.keytab";
  sources.sssd_conf = root / "etc/sssd/sssd.conf";
  return sources;
}

std::optional<std::string> keytab_host_realm(const std::filesystem::path& path) {
  // The library reads its configuration as it starts; none is needed to read a keytab file, and
  // a missing one is no failure.
  krb5_context context = nullptr;
  if (krb5_init_context(&context) != 0) return std::nullopt;
  std::optional<std::string> realm;
  krb5_keytab keytab = nullptr;
  std::string name = "FILE:" + path.string();
  if (krb5_kt_resolve(context, name.c_str(), &keytab) == 0) {
    krb5_kt_cursor cursor{};
    if (krb5_kt_start_seq_get(context, keytab, &cursor) == 0) {
      krb5_keytab_entry entry{};
      while (!realm && krb5_kt_next_entry(context, keytab, &entry, &cursor) == 0) {
        krb5_const_principal principal = entry.principal;
        if (principal != nullptr && principal->length == 2 && principal->realm.length > 0 &&
            std::string_view(principal->data[0].data, principal->data[0].length) == "host")
          realm.emplace(principal->realm.data, principal->realm.length);
        krb5_free_keytab_entry_contents(context, &entry);
      }
      krb5_kt_end_seq_get(context, keytab, &cursor);
    }
    krb5_kt_close(context, keytab);
  }
  krb5_free_context(context);
  return realm;
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The [domain/<name>] sections of an sssd configuration, their keys in lower case.
struct SssdDomain {
  std::string name;
  std::map<std::string, std::string> keys;
};

}  // namespace

std::optional<std::string> sssd_realm(std::string_view conf) {
  std::vector<SssdDomain> domains;
  std::vector<std::string> listed;
  enum class In { Other, Sssd, Domain } in = In::Other;
  while (!conf.empty()) {
    size_t end = conf.find('\n');
    std::string_view line = trim(conf.substr(0, end));
    conf.remove_prefix(end == std::string_view::npos ? conf.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      in = In::Other;
      if (close == std::string_view::npos) continue;  // not a section header
      std::string_view section = trim(line.substr(1, close - 1));
      if (section == "sssd") {
        in = In::Sssd;
      } else if (section.starts_with("domain/") && section.size() > 7) {
        in = In::Domain;
        domains.push_back(SssdDomain{std::string(section.substr(7)), {}});
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key = upper(trim(line.substr(0, equals)));
    std::string_view value = trim(line.substr(equals + 1));
    if (in == In::Sssd && key == "DOMAINS") {
      listed.clear();
      while (!value.empty()) {
        size_t comma = value.find(',');
        std::string_view one = trim(value.substr(0, comma));
        if (!one.empty()) listed.emplace_back(one);
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
      }
    } else if (in == In::Domain) {
      domains.back().keys.emplace(std::move(key), std::string(value));
    }
  }
  auto realm_of = [](const SssdDomain& domain) -> std::optional<std::string> {
    auto at = [&](const char* key) -> std::string_view {
      auto found = domain.keys.find(key);
      return found == domain.keys.end() ? std::string_view() : std::string_view(found->second);
    };
    if (!at("KRB5_REALM").empty()) return std::string(at("KRB5_REALM"));
    std::string_view provider = at("ID_PROVIDER");
    if (provider == "ad")
      return upper(at("AD_DOMAIN").empty() ? std::string_view(domain.name) : at("AD_DOMAIN"));
    if (provider == "ipa")
      return upper(at("IPA_DOMAIN").empty() ? std::string_view(domain.name) : at("IPA_DOMAIN"));
    return std::nullopt;
  };
  for (const std::string& name : listed)
    for (const SssdDomain& domain : domains)
      if (domain.name == name)
        if (auto realm = realm_of(domain)) return realm;
  for (const SssdDomain& domain : domains)
    if (auto realm = realm_of(domain)) return realm;
  return std::nullopt;
}

namespace {

// The canonical name of the host name as the resolver gives it, else the host name itself.
Result<std::string> resolved_fqdn() {
  auto name = host_name();
  if (!name) return name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* info = nullptr;
  std::string fqdn = *name;
  if (::getaddrinfo(name->c_str(), nullptr, &hints, &info) == 0) {
    if (info != nullptr && info->ai_canonname != nullptr && dns_domain_of(info->ai_canonname))
      fqdn = info->ai_canonname;
    ::freeaddrinfo(info);
  }
  return fqdn;
}

// sssd's configuration is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxSssdConf = 256 * 1024;

}  // namespace

Result<std::string> read_machine_domain(const DomainSources& sources) {
  if (auto realm = keytab_host_realm(sources.keytab)) return *realm;
  if (auto conf = read_small_file(sources.sssd_conf, kMaxSssdConf))
    if (auto realm = sssd_realm(*conf)) return *realm;
  auto fqdn = sources.fqdn ? sources.fqdn() : resolved_fqdn();
  if (!fqdn) return fqdn;
  auto domain = dns_domain_of(*fqdn);
  if (!domain) return fail(HostFactError::NotFound, "the machine belongs to no domain");
  return *domain;
}

}  // namespace kestro::platform
