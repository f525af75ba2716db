#include "platform/host_facts.hpp"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/value.hpp"

namespace kestro::platform {
namespace {

namespace fs = std::filesystem;
using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/host_facts_test.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(MachineId, ReadsTheIdFileAsAGuid) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    Result<std::string> expected;
  };
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  const std::string guid = "01234567-89ab-cdef-0123-456789abcdef";
  const std::vector<Case> cases = {
      {"the id with its line feed", {{"etc/machine-id", id + "\n"}}, guid},
      {"blanks around it", {{"etc/machine-id", "  " + id + " \r\n"}}, guid},
      {"the D-Bus copy when the first is missing", {{"var/lib/dbus/machine-id", id + "\n"}}, guid},
      {"missing everywhere", {}, fail("The system cannot find the file specified. (0x80070002)")},
      {"not an id",
       {{"etc/machine-id", "uninitialized\n"}},
       fail("The data is invalid. (0x8007000D)")},
      {"one digit short",
       {{"etc/machine-id", id.substr(1)}},
       fail("The data is invalid. (0x8007000D)")},
      {"empty", {{"etc/machine-id", ""}}, fail("The data is invalid. (0x8007000D)")},
  };
  for (const Case& c : cases) {
    TempRoot root;
    for (const auto& [file, bytes] : c.files) root.write(file, bytes);
    auto got = read_machine_id(root.path());
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got)
      EXPECT_EQ(*got, *c.expected) << c.name;
    else
      EXPECT_EQ(got.error().message(), c.expected.error().message()) << c.name;
  }
}

TEST(MachineId, RefusesAFifoAndAnEndlessDeviceWithoutWaiting) {
  TempRoot root;
  fs::create_directories(root.path() / "etc");
  ASSERT_EQ(::mkfifo((root.path() / "etc/machine-id").c_str(), 0600), 0);
  auto fifo = read_machine_id(root.path());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "The data is invalid. (0x8007000D)");

  TempRoot zero;
  fs::create_directories(zero.path() / "etc");
  fs::create_symlink("/dev/zero", zero.path() / "etc/machine-id");
  auto device = read_machine_id(zero.path());
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().is(HostFactError::Invalid));
}

TEST(MachineId, MatchesThisMachinesIdFile) {
  std::ifstream file("/etc/machine-id");
  std::string id;
  if (!(file >> id)) GTEST_SKIP() << "this machine has no /etc/machine-id";
  auto got = read_machine_id();
  ASSERT_TRUE(got) << got.error().message();
  std::string digits = *got;
  std::erase(digits, '-');
  EXPECT_EQ(digits, id);
}

TEST(FirmwareSerial, KeepsTheTextButOneTrailingLineFeed) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"ABC123\n", "ABC123"},
                                         {"  padded  \n", "  padded  "},
                                         {"two\n\n", "two\n"},
                                         {"none", "none"},
                                         {"", ""}}) {
    TempRoot root;
    root.write("sys/class/dmi/id/product_serial", c.stored);
    auto got = read_firmware_serial(root.path());
    ASSERT_TRUE(got) << c.stored;
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(FirmwareSerial, AbsentAndUnreadableAreToldApart) {
  TempRoot empty;
  auto absent = read_firmware_serial(empty.path());
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(HostFactError::NotFound));

  TempRoot root;
  root.write("sys/class/dmi/id/product_serial", "secret\n");
  ::chmod((root.path() / "sys/class/dmi/id/product_serial").c_str(), 0);
  ::chmod(root.path().c_str(), 0755);
  for (const char* dir : {"sys", "sys/class", "sys/class/dmi", "sys/class/dmi/id"})
    ::chmod((root.path() / dir).c_str(), 0755);
  auto denied_for_this_user = [&] {
    auto denied = read_firmware_serial(root.path());
    return !denied && denied.error().is(HostFactError::AccessDenied);
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(denied_for_this_user());
    return;
  }
  // Root reads a file of mode 0000: read it as an unprivileged user instead.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    ::_exit(dropped && denied_for_this_user() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the serial was not refused";
}

TEST(HostName, MatchesTheHostnameCommand) {
  std::string expected = run("hostname");
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == ' '))
    expected.pop_back();
  if (expected.empty()) GTEST_SKIP() << "no hostname command";
  auto got = host_name();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expected);
}

TEST(Domain, DnsDomainOfAName) {
  EXPECT_EQ(dns_domain_of("host.corp.example"), "corp.example");
  EXPECT_EQ(dns_domain_of("host.example"), "example");
  EXPECT_EQ(dns_domain_of("host"), std::nullopt);
  EXPECT_EQ(dns_domain_of("host."), std::nullopt);
  EXPECT_EQ(dns_domain_of(""), std::nullopt);
}

// A real keytab written by MIT's ktutil, holding `principals`; false where ktutil is missing.
bool write_keytab(const fs::path& path, const std::vector<std::string>& principals) {
  fs::create_directories(path.parent_path());
  std::string script;
  for (const std::string& principal : principals)
    script +=
        "addent -password -p " + principal + " -k 1 -e aes256-cts-hmac-sha1-96\nkey-of-test\n";
  script += "wkt " + path.string() + "\nq\n";
  std::string command =
      "command -v ktutil >/dev/null && printf '%s' '" + script + "' | ktutil >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && fs::exists(path);
}

// The Kerberos library reads the krb5.conf that KRB5_CONFIG names for as long as the case runs.
class Krb5ConfigAt {
 public:
  explicit Krb5ConfigAt(const fs::path& path) {
    if (const char* before = ::getenv("KRB5_CONFIG")) saved_ = before;
    ::setenv("KRB5_CONFIG", path.c_str(), 1);
  }
  ~Krb5ConfigAt() {
    if (saved_)
      ::setenv("KRB5_CONFIG", saved_->c_str(), 1);
    else
      ::unsetenv("KRB5_CONFIG");
  }

 private:
  std::optional<std::string> saved_;
};

// The domain is a realm only where this host is joined to it; a krb5.conf default alone (the
// Debian package's sample realm) is not one.
TEST(Domain, ARealmCountsOnlyWhereTheHostIsJoinedToIt) {
  const std::string sample_conf =
      "[libdefaults]\n  default_realm = ATHENA.MIT.EDU\n[realms]\n  ATHENA.MIT.EDU = {\n"
      "    kdc = kerberos.mit.edu\n  }\n";
  const std::string joined_sssd =
      "[sssd]\nservices = nss, pam\ndomains = corp.example\n\n[domain/corp.example]\n"
      "id_provider = ad\nad_domain = corp.example\nkrb5_realm = CORP.EXAMPLE\n";
  struct Case {
    const char* name;
    std::optional<std::string> krb5_conf;  // none: no krb5.conf
    std::vector<std::string> keytab;       // none: no keytab
    std::optional<std::string> sssd_conf;
    std::string fqdn;
    std::optional<std::string> expected;  // none: NotFound
  };
  const std::vector<Case> cases = {
      {"the sample realm, no keytab, an FQDN with a domain",
       sample_conf,
       {},
       std::nullopt,
       "dev1.build.example.org",
       "build.example.org"},
      {"the sample realm, no keytab, a name without a domain",
       sample_conf,
       {},
       std::nullopt,
       "dev1",
       std::nullopt},
      {"a host principal of the realm in the keytab",
       sample_conf,
       {"host/dev1.corp.example@CORP.EXAMPLE"},
       std::nullopt,
       "dev1.build.example.org",
       "CORP.EXAMPLE"},
      {"a keytab of the realm without krb5.conf",
       std::nullopt,
       {"host/dev1.corp.example@CORP.EXAMPLE"},
       std::nullopt,
       "dev1",
       "CORP.EXAMPLE"},
      {"a keytab with no host principal",
       sample_conf,
       {"alice@CORP.EXAMPLE", "HTTP/dev1.corp.example@CORP.EXAMPLE"},
       std::nullopt,
       "dev1.build.example.org",
       "build.example.org"},
      {"the host principal after others",
       sample_conf,
       {"alice@USERS.EXAMPLE", "host/dev1.corp.example@CORP.EXAMPLE"},
       std::nullopt,
       "dev1",
       "CORP.EXAMPLE"},
      {"no krb5.conf, an FQDN with a domain",
       std::nullopt,
       {},
       std::nullopt,
       "dev1.example.net",
       "example.net"},
      {"no krb5.conf, a name without a domain",
       std::nullopt,
       {},
       std::nullopt,
       "dev1",
       std::nullopt},
      {"the realm sssd was configured for", sample_conf, {}, joined_sssd, "dev1", "CORP.EXAMPLE"},
      {"an sssd without a realm",
       sample_conf,
       {},
       "[sssd]\ndomains = local\n[domain/local]\nid_provider = files\n",
       "dev1.example.net",
       "example.net"},
      {"an FQDN that ends in a dot", std::nullopt, {}, std::nullopt, "dev1.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    if (c.krb5_conf) root.write("etc/krb5.conf", *c.krb5_conf);
    if (c.sssd_conf) root.write("etc/sssd/sssd.conf", *c.sssd_conf);
    if (!c.keytab.empty() && !write_keytab(root.path() / "etc/krb5.keytab", c.keytab))
      GTEST_SKIP() << "no ktutil (krb5-user) to write a keytab";
    Krb5ConfigAt conf(root.path() / "etc/krb5.conf");
    DomainSources sources = DomainSources::under(root.path());
    sources.fqdn = [&c]() -> Result<std::string> { return c.fqdn; };
    auto domain = read_machine_domain(sources);
    if (c.expected) {
      ASSERT_TRUE(domain) << domain.error().message();
      EXPECT_EQ(*domain, *c.expected);
    } else {
      ASSERT_FALSE(domain) << *domain;
      EXPECT_TRUE(domain.error().is(HostFactError::NotFound)) << domain.error().message();
    }
  }
}

// What is not a keytab, or cannot be read, gives no realm.
TEST(Domain, AKeytabThatCannotBeReadGivesNoRealm) {
  TempRoot root;
  root.write("garbage.keytab", std::string("\x05\x02\x00\x00\x7f\xff\xff\xff", 8) + "host");
  root.write("text.keytab", "host/dev1@CORP.EXAMPLE\n");
  EXPECT_EQ(keytab_host_realm(root.path() / "garbage.keytab"), std::nullopt);
  EXPECT_EQ(keytab_host_realm(root.path() / "text.keytab"), std::nullopt);
  EXPECT_EQ(keytab_host_realm(root.path() / "missing.keytab"), std::nullopt);
  if (::geteuid() == 0) return;  // root reads a file of mode 0000
  ASSERT_TRUE(write_keytab(root.path() / "locked.keytab", {"host/dev1@CORP.EXAMPLE"}));
  fs::permissions(root.path() / "locked.keytab", fs::perms::none);
  EXPECT_EQ(keytab_host_realm(root.path() / "locked.keytab"), std::nullopt);
}

TEST(Domain, SssdRealm) {
  struct Case {
    const char* name;
    const char* conf;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"krb5_realm", "[domain/corp]\nid_provider = ldap\nkrb5_realm = CORP.EXAMPLE\n",
       "CORP.EXAMPLE"},
      {"ad without krb5_realm: ad_domain",
       "[domain/x]\nid_provider = ad\nad_domain = corp.example\n", "CORP.EXAMPLE"},
      {"ipa without ipa_domain: the section", "[domain/ipa.example]\nid_provider=ipa\n",
       "IPA.EXAMPLE"},
      {"the listed domain first",
       "[sssd]\ndomains = b, a\n[domain/a]\nkrb5_realm = A.EXAMPLE\n[domain/b]\nkrb5_realm = B.EXAMPLE\n",
       "B.EXAMPLE"},
      {"comments and other sections",
       "# krb5_realm = NO\n[nss]\nkrb5_realm = NO\n[domain/l]\n; x\nid_provider = files\n",
       std::nullopt},
      {"an unclosed section header", "[domain/a\nkrb5_realm = A\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sssd_realm(c.conf), c.expected);
  }
}

// The adapters as `ip -j addr show` reports them, compared field by field with ours.
TEST(NetworkAdapters, MatchTheIpCommand) {
  std::string text = run("ip -j addr show 2>/dev/null");
  if (text.empty()) GTEST_SKIP() << "no ip command";
  auto listing = json::parse_json_value(text);
  ASSERT_TRUE(listing) << "ip -j printed no JSON";
  const json::JsonArray* entries = listing->as_array();
  ASSERT_NE(entries, nullptr);

  auto adapters = list_network_adapters();
  ASSERT_EQ(adapters.size(), entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    const json::JsonValue& entry = (*entries)[i];
    const NetworkAdapter& adapter = adapters[i];
    std::string name(*entry.pointer("/ifname")->as_string());
    SCOPED_TRACE(name);
    EXPECT_EQ(adapter.name, name);
    EXPECT_EQ(adapter.index, entry.pointer("/ifindex")->as_number()->as_u64().value());
    std::string link_type(entry.pointer("/link_type")->as_string().value_or(""));
    EXPECT_EQ(adapter.loopback, link_type == "loopback");

    const json::JsonValue* mac = entry.pointer("/address");
    std::string mac_text = mac && mac->as_string() ? std::string(*mac->as_string()) : "";
    if (mac_text.size() == 17 && link_type != "none") {
      ASSERT_TRUE(adapter.hardware_address.has_value());
      std::array<uint8_t, 6> expected{};
      ASSERT_EQ(std::sscanf(mac_text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &expected[0],
                            &expected[1], &expected[2], &expected[3], &expected[4], &expected[5]),
                6);
      EXPECT_EQ(*adapter.hardware_address, expected);
    } else {
      EXPECT_FALSE(adapter.hardware_address.has_value()) << mac_text;
    }

    const json::JsonArray* infos = entry.pointer("/addr_info")->as_array();
    ASSERT_NE(infos, nullptr);
    ASSERT_EQ(adapter.addresses.size(), infos->size());
    for (size_t k = 0; k < infos->size(); ++k) {
      const json::JsonValue& info = (*infos)[k];
      std::string family(*info.pointer("/family")->as_string());
      std::string local(*info.pointer("/local")->as_string());
      const AdapterAddress& address = adapter.addresses[k];
      EXPECT_EQ(address.prefix_length, info.pointer("/prefixlen")->as_number()->as_u64().value())
          << local;
      if (family == "inet") {
        std::array<uint8_t, 4> bytes{};
        ASSERT_EQ(::inet_pton(AF_INET, local.c_str(), bytes.data()), 1);
        ASSERT_TRUE(std::holds_alternative<V4>(address.address)) << local;
        EXPECT_EQ(std::get<V4>(address.address), bytes) << local;
      } else {
        std::array<uint8_t, 16> bytes{};
        ASSERT_EQ(::inet_pton(AF_INET6, local.c_str(), bytes.data()), 1);
        ASSERT_TRUE(std::holds_alternative<V6>(address.address)) << local;
        EXPECT_EQ(std::get<V6>(address.address), bytes) << local;
      }
    }
  }
}

TEST(NetworkAdapters, TheHardwareTypeComesFromTheGivenFolder) {
  TempRoot root;
  root.write("lo/type", "772\n");
  for (const NetworkAdapter& adapter : list_network_adapters(root.path())) {
    if (adapter.name == "lo") {
      EXPECT_EQ(adapter.hardware_type, 772u);
      EXPECT_TRUE(adapter.loopback);
    } else {
      EXPECT_EQ(adapter.hardware_type, 0u) << adapter.name;
    }
  }
}

}  // namespace
}  // namespace kestro::platform
