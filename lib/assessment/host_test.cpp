// The host facts: the cache and the retry gate, the management-query layer, the host-fact sources
// and the host gathering with its warnings and its hour in the cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/host_gathering.hpp"
#include "assessment/network_attestation.hpp"
#include "assessment/host_sources.hpp"
#include "assessment/host_writer.hpp"
#include "assessment/metadata_flavor.hpp"
#include "assessment/retry_gate.hpp"
#include "assessment/wmi.hpp"
#include "base/debug_record.hpp"
#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::assessment {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::FakeClocks;
using ::testing::HasSubstr;
using testing::run_awaitable;

// --- cache ---------------------------------------------------------------------------------------

HostAssessment host_named(std::string name) {
  HostAssessment host;
  host.hostname = std::move(name);
  return host;
}

TEST(AssessmentCache, AnEntryIsFreshUpToAndIncludingItsExpiry) {
  auto clocks = std::make_shared<FakeClocks>();
  auto cache = AssessmentCache::create(clocks);
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->host_assessment)), std::nullopt);

  auto expiry = clocks->wall_now() + std::chrono::seconds(10);
  run_awaitable(cache->store_until(cache->host_assessment, host_named("a"), expiry));
  clocks->advance(Duration::from_secs(10));
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->host_assessment)), host_named("a"));
  clocks->set_wall(expiry + std::chrono::nanoseconds(1));
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->host_assessment)), std::nullopt);

  // An expired entry is replaced by the next store, which makes the slot fresh again.
  run_awaitable(cache->store_for(cache->host_assessment, host_named("b"), Duration::from_secs(1)));
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->host_assessment)), host_named("b"));
  // Slots are independent.
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->aws_ec2_metadata)), std::nullopt);
}

TEST(AssessmentCache, TheProcessWideCacheIsSharedAndANewOneIsNot) {
  auto first = AssessmentCache::global();
  auto second = AssessmentCache::global();
  EXPECT_EQ(first, second);
  run_awaitable(
      first->store_for(first->aws_lambda_info, AwsLambdaInfo{"arn:x"}, Duration::from_secs(60)));
  EXPECT_TRUE(run_awaitable(second->cached_if_unexpired(second->aws_lambda_info)).has_value());
  auto fresh = AssessmentCache::create();
  EXPECT_FALSE(run_awaitable(fresh->cached_if_unexpired(fresh->aws_lambda_info)).has_value());
}

// --- retry gate ----------------------------------------------------------------------------------

TEST(RetryGate, FailuresSpaceTheAttemptsUpToAMinute) {
  auto clocks = std::make_shared<FakeClocks>();
  RetryBackoff gate(clocks);
  EXPECT_TRUE(gate.should_attempt());

  // Each failure as soon as the gate opens: 1, 2, 4, 8, 16, 32, 60, 60 seconds apart.
  const std::vector<uint64_t> waits = {1, 2, 4, 8, 16, 32, 60, 60};
  gate.record_attempt(false);
  for (uint64_t wait : waits) {
    SCOPED_TRACE(wait);
    clocks->advance(Duration::from_secs(wait).saturating_sub(Duration::from_nanos(1)));
    EXPECT_FALSE(gate.should_attempt());
    clocks->advance(Duration::from_nanos(1));
    EXPECT_TRUE(gate.should_attempt());  // equality opens the gate
    gate.record_attempt(false);
  }
  EXPECT_EQ(gate.current_delay(), Duration::from_secs(60));

  // One success opens it at once and resets the delay; the next failure waits one second.
  clocks->advance(Duration::from_secs(60));
  gate.record_attempt(true);
  EXPECT_TRUE(gate.should_attempt());
  gate.record_attempt(false);
  EXPECT_EQ(gate.current_delay(), Duration::from_secs(1));
  EXPECT_FALSE(gate.should_attempt());
  clocks->advance(Duration::from_secs(1));
  gate.record_attempt(false);
  EXPECT_EQ(gate.current_delay(), Duration::from_secs(2));
}

TEST(RetryGate, TheWallClockDoesNotMoveTheGate) {
  auto clocks = std::make_shared<FakeClocks>();
  RetryBackoff gate(clocks);
  gate.record_attempt(false);
  clocks->set_wall(clocks->wall_now() + std::chrono::hours(5));
  EXPECT_FALSE(gate.should_attempt());
  clocks->suspend(Duration::from_secs(30));  // the monotonic clock stands still
  EXPECT_FALSE(gate.should_attempt());
}

// --- management queries --------------------------------------------------------------------------

class ScriptedWmi final : public WmiQuerying {
 public:
  explicit ScriptedWmi(Result<WmiResults> results) : results_(std::move(results)) {}
  Result<WmiResults> exec_wql_query(std::string_view wql) override {
    queries.emplace_back(wql);
    return results_;
  }
  std::vector<std::string> queries;

 private:
  Result<WmiResults> results_;
};

WmiObject serial(WmiValue value) { return WmiObject{{"SerialNumber", std::move(value)}}; }

TEST(Wmi, QueryTextsEndWithOneBlank) {
  EXPECT_EQ(build_wmi_query<Win32_BIOS>(), "SELECT SerialNumber FROM Win32_BIOS ");
  EXPECT_EQ(build_wmi_query<Win32_ComputerSystem>(), "SELECT Domain FROM Win32_ComputerSystem ");
}

TEST(Wmi, TheFirstRowAnswersOnceEveryRowConverts) {
  struct Case {
    const char* name;
    Result<WmiResults> results;
    Result<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one row", WmiResults{serial(std::string(" S-1 "))}, std::string(" S-1 ")},
      {"two rows: the first", WmiResults{serial(std::string("A")), serial(std::string("B"))},
       std::string("A")},
      {"no rows", WmiResults{}, fail("No results returned")},
      {"null", WmiResults{serial(WmiNull{})},
       fail("invalid type: Option value, expected a string")},
      {"empty", WmiResults{serial(WmiEmpty{})},
       fail("invalid type: unit value, expected a string")},
      {"integer", WmiResults{serial(int64_t{-7})},
       fail("invalid type: integer `-7`, expected a string")},
      {"unsigned", WmiResults{serial(uint64_t{7})},
       fail("invalid type: integer `7`, expected a string")},
      {"float", WmiResults{serial(1.5)},
       fail("invalid type: floating point `1.5`, expected a string")},
      {"boolean", WmiResults{serial(true)},
       fail("invalid type: boolean `true`, expected a string")},
      {"array", WmiResults{serial(WmiArray{})}, fail("invalid type: sequence, expected a string")},
      {"unrepresentable", WmiResults{serial(WmiUnrepresentable{36})},
       fail("Invalid variant 36 during deserialization")},
      {"a later row that fails fails the query",
       WmiResults{serial(std::string("A")), serial(WmiNull{})},
       fail("invalid type: Option value, expected a string")},
      {"a step of the enumerator that fails",
       WmiResults{serial(std::string("A")), std::unexpected(wmi_call_failed(0x80041003))},
       fail("HRESULT Call failed with: 0x80041003")},
      {"the property missing", WmiResults{WmiObject{}},
       fail("HRESULT Call failed with: 0x80041002")},
      {"the query itself", std::unexpected(wmi_call_failed(0x80070005)),
       fail("HRESULT Call failed with: 0x80070005")},
  };
  for (const Case& c : cases) {
    ScriptedWmi wmi(c.results);
    auto got = query_win32_bios(wmi);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got)
      EXPECT_EQ(*got, *c.expected) << c.name;
    else
      EXPECT_EQ(got.error().message(), c.expected.error().message()) << c.name;
    EXPECT_THAT(wmi.queries, ElementsAre("SELECT SerialNumber FROM Win32_BIOS ")) << c.name;
  }
}

TEST(Wmi, ThisMachinesProviderAnswersFromTheDmiFile) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/wmi_test.XXXXXX";
  fs::path root = ::mkdtemp(pattern);
  SystemWmi wmi(root);
  auto absent = query_win32_bios(wmi);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "No results returned");

  fs::create_directories(root / "sys/class/dmi/id");
  std::ofstream(root / "sys/class/dmi/id/product_serial") << "VMW-42 \n";
  EXPECT_EQ(query_win32_bios(wmi).value_or("<failed>"), "VMW-42 ");

  auto other = wmi.exec_wql_query("SELECT Name FROM Win32_Process ");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "HRESULT Call failed with: 0x80041017");
  fs::remove_all(root);
}

// --- sources -------------------------------------------------------------------------------------

TEST(Crowdstrike, TheAgentIdIsTheBinaryValueInHex) {
  using T = RegistryValue::Type;
  struct Case {
    RegistryValue value;
    Result<std::string> expected;
  };
  const std::string parse_error = "couldn't parse the CrowdStrike Falcon agent ID in the registry";
  const std::vector<Case> cases = {
      {{T::Binary, {0x0A, 0xFF}}, std::string("0aff")},
      {{T::Binary, std::vector<uint8_t>(16, 0xAB)},
       std::string("abababababababababababababababab")},
      {{T::Binary, {1, 2, 3, 4, 5}}, std::string("0102030405")},
      {{T::Binary, {}}, std::string()},
      {{T::Sz, {'0', 'a'}}, fail(parse_error)},
      {{T::Dword, {1, 0, 0, 0}}, fail(parse_error)},
      {{T::Qword, std::vector<uint8_t>(8, 0)}, fail(parse_error)},
  };
  for (const Case& c : cases) {
    auto got = crowdstrike_agent_id(c.value);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got)
      EXPECT_EQ(got->agent_id, *c.expected);
    else
      EXPECT_EQ(got.error().message(), c.expected.error().message());
  }
  auto absent = read_crowdstrike_agent_id();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            R"(Provided path not found: SYSTEM\CurrentControlSet\Services\CSAgent\Sim)");
}

TEST(Crowdstrike, TheRecordIsReadFromTheFormItIsWrittenIn) {
  struct Case {
    std::string text;
    std::string outcome;  // the agent id read, or the error
  };
  const std::vector<Case> cases = {
      {R"({"agentId":"0aff"})", "0aff"},
      {R"(  {"other":[1,{"x":null}],"agentId":""} )", ""},
      {R"(["0aff"])", "0aff"},
      {"1",
       "invalid type: integer `1`, expected struct CrowdstrikeFalconAssessment at line 1 "
       "column 1"},
      {R"("0aff")",
       "invalid type: string \"0aff\", expected struct CrowdstrikeFalconAssessment "
       "at line 1 column 6"},
      {"[]",
       "invalid length 0, expected struct CrowdstrikeFalconAssessment with 1 element at "
       "line 1 column 2"},
      {R"({})", "missing field `agentId` at line 1 column 2"},
      {R"({"agentid":"x"})", "missing field `agentId` at line 1 column 15"},
      {R"({"agentId":"a","agentId":"b"})", "duplicate field `agentId` at line 1 column 24"},
      {R"({"agentId":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"agentId":"a"} x)", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto read = read_crowdstrike_falcon_assessment(c.text);
    EXPECT_EQ(read ? read->agent_id : read.error().message(), c.outcome) << c.text;
  }
  // What is read writes back in the same form.
  HostAssessment host;
  host.sensors = SensorAssessments{*read_crowdstrike_falcon_assessment(R"({"agentId":"0aff"})")};
  std::string out;
  ASSERT_TRUE(write_host_assessment(out, host));
  EXPECT_EQ(out, R"({"hostname":"","machineId":"","sensors":{"crowdStrike":{"agentId":"0aff"}}})");
}

TEST(HostFacts, BytesBecomeTextOnlyWhenTheyAreUtf8) {
  struct Case {
    std::string bytes;
    std::string outcome;  // the text, or the error
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"x\xe2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto text = bytes_to_utf8(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(text ? *text : text.error().message(), c.outcome)
        << ::testing::PrintToString(c.bytes);
    if (!text) {
      EXPECT_TRUE(text.error().is(HostFactsError::InvalidUtf8));
    }
  }
}

TEST(HostFacts, TheGoogleMetadataStepAddsItsHeader) {
  http::ClientRequest request;
  ASSERT_TRUE(request.headers.append("Accept", "*/*"));
  add_google_metadata_flavor(request);
  EXPECT_EQ(request.headers.all("Metadata-Flavor"), std::vector<std::string_view>{"Google"});
  EXPECT_EQ(request.headers.first("accept"), "*/*");
  EXPECT_EQ(request.headers.size(), 2u);
}

TEST(NetworkInterfaces, LoopbackAdaptersAreLeftOutAndDownOnesKept) {
  platform::NetworkAdapter lo{"lo", 1, 772, true, true, std::array<uint8_t, 6>{}, {}};
  lo.addresses.push_back({std::array<uint8_t, 4>{127, 0, 0, 1}, 8});
  platform::NetworkAdapter eth{
      "eth0", 2, 1, true, false, std::array<uint8_t, 6>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {}};
  eth.addresses.push_back({std::array<uint8_t, 4>{10, 1, 2, 3}, 24});
  std::array<uint8_t, 16> v6{0xfe, 0x80};
  v6[15] = 1;
  eth.addresses.push_back({v6, 64});
  platform::NetworkAdapter down{"wlan0", 3, 1, false, false, std::nullopt, {}};
  platform::NetworkAdapter tun{"tun0", 4, 65534, true, false, std::nullopt, {}};

  auto got = network_interfaces_of(std::vector{lo, eth, down, tun});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_EQ(got[0].mac_address, "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(got[0].ipv4_addresses, (std::vector{url::Ipv4Address::from_octets({10, 1, 2, 3})}));
  EXPECT_EQ(got[0].ipv6_addresses, (std::vector{url::Ipv6Address::from_octets(v6)}));
  EXPECT_EQ(got[1].name, "wlan0");
  EXPECT_EQ(got[1].mac_address, std::nullopt);
  EXPECT_EQ(got[2].name, "tun0");
  EXPECT_TRUE(network_interfaces_of({}).empty());
}

TEST(Sources, TheInstalledSourcesAnswerOnTheBlockingPool) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/sources_test.XXXXXX";
  fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "etc");
  std::ofstream(root / "etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
  MachineIdGatherer machine_id(root);
  EXPECT_EQ(run_awaitable(machine_id.get()), "01234567-89ab-cdef-0123-456789abcdef");
  WmiSerialNumberGathering serial(root);
  auto no_serial = run_awaitable(serial.get());
  ASSERT_FALSE(no_serial);
  EXPECT_EQ(no_serial.error().message(), "No results returned");
  HostnameGatherer hostname;
  EXPECT_TRUE(run_awaitable(hostname.get()).has_value());
  StandardNetworkInterfacesGathering interfaces;
  auto listed = run_awaitable(interfaces.get());
  ASSERT_TRUE(listed);
  for (const NetworkInterface& i : *listed) EXPECT_NE(i.name, "lo");
  RegistryCrowdstrikeGathering crowdstrike;
  EXPECT_FALSE(run_awaitable(crowdstrike.get()).has_value());
  fs::remove_all(root);
}

TEST(ProcessReader, EveryOperationFailsWithOneText) {
  NonLinuxProcessReader reader;
  const std::string text = "Process metadata gathering is not available on this platform.";
  for (uint32_t pid : {0u, static_cast<uint32_t>(::getpid())}) {
    EXPECT_EQ(run_awaitable(reader.get_exe_path(pid)).error().message(), text);
    EXPECT_EQ(run_awaitable(reader.get_user_name(pid)).error().message(), text);
    EXPECT_EQ(run_awaitable(reader.get_name(pid)).error().message(), text);
    EXPECT_EQ(run_awaitable(reader.get_command_line(pid)).error().message(), text);
  }
  EXPECT_EQ(run_awaitable(reader.get_exe_mtime("/proc/self/exe")).error().message(), text);
}

TEST(Parameters, TheDiagnosticTextShowsSourcesOnlyAsPresentOrAbsent) {
  AssessmentGatheringParameters parameters;
  parameters.agent_proxy_deployment_model = types::AgentProxyDeploymentModel::Vm;
  parameters.hostname_gatherer = std::make_shared<HostnameGatherer>();
  parameters.machine_id_gatherer = std::make_shared<MachineIdGatherer>();
  parameters.env_var_allow_list = {"A"};
  EXPECT_EQ(debug_string(parameters),
            "AssessmentGatheringParameters { agent_proxy_deployment_model: Some(Vm), "
            "aws_environment_vars: AwsEnvironmentVariablesArgs { ecs_container_metadata_uri: \"\", "
            "aws_region: None, aws_default_region: None, aws_container_credentials_full_url: None, "
            "aws_container_credentials_relative_url: None }, kerberos_args: WindowsKerberosArgs { "
            "kerberos_attestation_enabled: false }, agent_controller_url: None, client_id: None, "
            "resource_set_id: None, network_attestation_handle: None, client_workload_id: None, "
            "env_var_allow_list: [\"A\"], authorization_chain: None, trusted_oidc_token: false, "
            "hostname_gatherer: true, machine_id_gatherer: Some(MachineIdGatherer), "
            "serial_number_gatherer: false, network_interfaces: false, crowdstrike: false, "
            "process_reader: false }");
  parameters.network_attestation_handle = std::make_shared<NetworkAttestationHandle>();
  EXPECT_THAT(debug_string(parameters),
              HasSubstr(", network_attestation_handle: Some(NetworkAttestationHandle { "
                        "shared_state: .. }), client_workload_id: None, "));
  EXPECT_EQ(debug_string(CloudPlatform::Aws), "AWS");
  EXPECT_EQ(debug_string(CloudPlatform::Azure), "Azure");
}

// --- host gathering ------------------------------------------------------------------------------

template <class Interface, class T>
class Counted final : public Interface {
 public:
  explicit Counted(Result<T> answer) : answer_(std::move(answer)) {}
  Gathered<T> get() override {
    ++calls;
    co_return answer_;
  }
  int calls = 0;

 private:
  Result<T> answer_;
};

struct Sources {
  std::shared_ptr<Counted<HostnameGathering, std::string>> hostname;
  std::shared_ptr<Counted<SerialNumberGathering, std::string>> serial;
  std::shared_ptr<Counted<CrowdstrikeGathering, CrowdstrikeFalconAssessment>> crowdstrike;
  std::shared_ptr<Counted<NetworkInterfacesGathering, std::vector<NetworkInterface>>> interfaces;
  int calls() const {
    return hostname->calls + serial->calls + crowdstrike->calls + interfaces->calls;
  }
};

Sources install(AssessmentGatheringParameters& p, bool failing) {
  auto err = [](const char* text) { return fail(text); };
  Sources s{
      std::make_shared<Counted<HostnameGathering, std::string>>(
          failing ? Result<std::string>(err("no name")) : std::string("WS-01")),
      std::make_shared<Counted<SerialNumberGathering, std::string>>(
          failing ? Result<std::string>(err("No results returned")) : std::string("SN-9")),
      std::make_shared<Counted<CrowdstrikeGathering, CrowdstrikeFalconAssessment>>(
          failing ? Result<CrowdstrikeFalconAssessment>(err("Provided path not found: X"))
                  : CrowdstrikeFalconAssessment{"0aff"}),
      std::make_shared<Counted<NetworkInterfacesGathering, std::vector<NetworkInterface>>>(
          failing ? Result<std::vector<NetworkInterface>>(err("listing failed"))
                  : std::vector<NetworkInterface>{}),
  };
  p.hostname_gatherer = s.hostname;
  p.serial_number_gatherer = s.serial;
  p.crowdstrike = s.crowdstrike;
  p.network_interfaces = s.interfaces;
  return s;
}

TEST(HostGathering, AllFactsAreGatheredOnceAnHour) {
  auto clocks = std::make_shared<FakeClocks>();
  auto cache = AssessmentCache::create(clocks);
  AssessmentGatheringParameters parameters;
  Sources sources = install(parameters, false);
  testing::LogCapture logs(log::LevelFilter::Info);

  auto host = run_awaitable(gather_host_assessment(parameters, *cache));
  ASSERT_TRUE(host);
  HostAssessment expected;
  expected.hostname = "WS-01";
  expected.system_serial_number = "SN-9";
  expected.sensors = SensorAssessments{CrowdstrikeFalconAssessment{"0aff"}};
  expected.network_interfaces = std::vector<NetworkInterface>{};  // present, and empty
  EXPECT_EQ(*host, expected);
  EXPECT_EQ(sources.calls(), 4);
  EXPECT_THAT(logs.lines(),
              ElementsAre(HasSubstr("INFO kestro_assessment::host - Attempting to retrieve "
                                    "CrowdStrike Falcon agent information."),
                          HasSubstr("INFO kestro_assessment::host - Retrieved CrowdStrike Falcon "
                                    "agent information.")));

  clocks->advance(Duration::from_secs(3600));  // the expiry itself is still fresh
  EXPECT_EQ(run_awaitable(gather_host_assessment(parameters, *cache)), expected);
  EXPECT_EQ(sources.calls(), 4);
  clocks->advance(Duration::from_secs(1));
  EXPECT_EQ(run_awaitable(gather_host_assessment(parameters, *cache)), expected);
  EXPECT_EQ(sources.calls(), 8);
}

TEST(HostGathering, FailuresAreWarningsAndCachedAsEmptyFields) {
  auto clocks = std::make_shared<FakeClocks>();
  auto cache = AssessmentCache::create(clocks);
  AssessmentGatheringParameters parameters;
  Sources sources = install(parameters, true);
  char pattern[] = "/tmp/host_gathering_test.XXXXXX";
  std::filesystem::path empty_root = ::mkdtemp(pattern);
  parameters.machine_id_gatherer = std::make_shared<MachineIdGatherer>(empty_root);
  testing::LogCapture logs(log::LevelFilter::Warn);

  auto host = run_awaitable(gather_host_assessment(parameters, *cache));
  ASSERT_TRUE(host);
  EXPECT_EQ(*host, HostAssessment{});  // empty texts, absent serial, sensors and interfaces
  EXPECT_THAT(
      logs.lines(),
      ElementsAre(
          // Three quote their cause as its debug rendering does, two show its display text.
          EndsWith("WARN kestro_assessment::host - failed to read hostname, \"no name\""),
          EndsWith("failed to read machine-id, \"The system cannot find the file specified. "
                   "(0x80070002)\""),
          EndsWith("Unable to retrieve the system serial number; Cause: No results returned"),
          EndsWith("Unable to retrieve CrowdStrike Falcon agent information; Cause: Provided "
                   "path not found: X"),
          EndsWith("Failed to read network interfaces, \"listing failed\"")));
  logs.clear();
  EXPECT_EQ(run_awaitable(gather_host_assessment(parameters, *cache)), HostAssessment{});
  EXPECT_EQ(sources.calls(), 4);
  EXPECT_TRUE(logs.lines().empty());
  std::filesystem::remove_all(empty_root);
}

TEST(HostGathering, WhatIsConfiguredDecidesWhetherThereIsARecord) {
  const std::string hash_warning =
      "Process assessment gathering is disabled, but directive specifies collection of the client "
      "process hash. Unable to collect client process hash. Suggest enabling process-assessment "
      "gathering or updating your access policy.";
  auto clocks = std::make_shared<FakeClocks>();
  testing::LogCapture logs(log::LevelFilter::Warn);

  // Nothing configured: no record, nothing cached, and no hash warning.
  auto cache = AssessmentCache::create(clocks);
  AssessmentGatheringParameters none;
  EXPECT_EQ(run_awaitable(gather_host_assessment(none, *cache, std::nullopt, true)), std::nullopt);
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->host_assessment)), std::nullopt);
  EXPECT_TRUE(logs.lines().empty());

  // Only a process reader: an empty record, cached.
  AssessmentGatheringParameters reader_only;
  reader_only.process_reader = std::make_shared<NonLinuxProcessReader>();
  EXPECT_EQ(run_awaitable(gather_host_assessment(reader_only, *cache)), HostAssessment{});
  EXPECT_EQ(run_awaitable(cache->cached_if_unexpired(cache->host_assessment)), HostAssessment{});

  // A hash asked for without a process reader warns on every call, cached record or not.
  auto other = AssessmentCache::create(clocks);
  AssessmentGatheringParameters hosts_only;
  Sources sources = install(hosts_only, false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(
        run_awaitable(gather_host_assessment(hosts_only, *other, std::nullopt, true)).has_value());
  }
  EXPECT_EQ(sources.calls(), 4);
  std::vector<std::string> warnings;
  for (const std::string& line : logs.lines())
    if (line.find(hash_warning) != std::string::npos) warnings.push_back(line);
  EXPECT_EQ(warnings.size(), 2u);
}

}  // namespace
}  // namespace kestro::assessment
