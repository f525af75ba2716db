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
Result<std::string> read_small_file(const std::filesystem::path& path) {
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
    if (text.size() + static_cast<size_t>(n) > kMaxFactFile)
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

Result<std::string> read_machine_domain() {
  krb5_context context = nullptr;
  if (krb5_init_context(&context) == 0) {
    char* realm = nullptr;
    std::optional<std::string> found;
    if (krb5_get_default_realm(context, &realm) == 0 && realm != nullptr) {
      if (*realm != '\0') found = realm;
      krb5_free_default_realm(context, realm);
    }
    krb5_free_context(context);
    if (found) return *found;
  }
  auto name = host_name();
  if (!name) return name;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* info = nullptr;
  std::optional<std::string> domain;
  if (::getaddrinfo(name->c_str(), nullptr, &hints, &info) == 0) {
    if (info != nullptr && info->ai_canonname != nullptr)
      domain = dns_domain_of(info->ai_canonname);
    ::freeaddrinfo(info);
  }
  if (!domain) domain = dns_domain_of(*name);
  if (!domain) return fail(HostFactError::NotFound, "the machine belongs to no domain");
  return *domain;
}

}  // namespace kestro::platform
