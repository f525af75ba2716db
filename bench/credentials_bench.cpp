// The credential caches on the request path: the directive-cache key over realistic assessments
// (about 4 KiB of JSON: an AWS STS presigned request, a Kerberos document, an environment, a
// token assessment, a host with its process and interfaces), the credentials-cache key (build,
// hash, compare), and the TTL map at 10^5 entries (lookup, insertion, and a lookup through the
// asynchronous read lock as credential resolution does it).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "credentials/cache_keys.hpp"
#include "credentials/caches.hpp"

namespace {

using namespace kestro;
using namespace kestro::credentials;

assessment::Assessments realistic_assessments() {
  assessment::Assessments a;
  auto& agent = a.agent_assessment;
  for (int i = 0; i < 24; ++i)
    agent.os.environment["VARIABLE_" + std::to_string(i)] = std::string(24, 'v');
  assessment::AwsAssessment aws;
  assessment::StsGetCallerIdentityRequestParameters sts;
  sts.region = "eu-west-1";
  sts.headers["Authorization"] =
      "AWS4-HMAC-SHA256 Credential=ASIAEXAMPLE/20260301/eu-west-1/sts/aws4_request, "
      "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, Signature=" +
      std::string(64, 'a');
  sts.headers["X-Amz-Date"] = "20260301T000000Z";
  sts.headers["X-Amz-Security-Token"] = std::string(700, 'T');
  aws.sts_get_caller_identity = sts;
  agent.aws = aws;
  agent.kestro_tavel.kerberos =
      assessment::KerberosAssessment{std::string(900, 'K'), std::string(96, 'S')};
  agent.github = assessment::OidcTokenWorkloadAssessment{
      std::string(900, 'J'), "https://token.actions.githubusercontent.com", "kestro",
      "repo:example/app:ref:refs/heads/main"};
  assessment::WorkloadAssessment w;
  assessment::HostAssessment host;
  host.hostname = "build-agent-17";
  host.machine_id = std::string(32, 'm');
  host.process = assessment::ProcessAssessment{
      "/usr/bin/python3.11",
      "developer",
      31337,
      "python3.11",
      "python3.11 -m pip install --index-url https://pypi.example/simple app",
      std::string(64, 'h')};
  host.system_serial_number = "SN-0042";
  std::vector<assessment::NetworkInterface> interfaces;
  for (int i = 0; i < 3; ++i) {
    assessment::NetworkInterface n;
    n.name = "eth" + std::to_string(i);
    n.mac_address = "0A:1B:2C:3D:4E:5" + std::to_string(i);
    n.ipv4_addresses = {url::Ipv4Address::from_octets({10, 0, 0, static_cast<uint8_t>(i + 1)})};
    interfaces.push_back(n);
  }
  host.network_interfaces = interfaces;
  w.host = host;
  a.workload_assessment = w;
  return a;
}

directive::DirectiveRequest sample_request() {
  directive::DirectiveRequest r;
  r.version = "1.0.0";
  r.connection_info.proxy_port = 8000;
  r.connection_info.source_ip = boost::asio::ip::make_address("127.0.0.1");
  r.connection_info.source_port = 50123;
  r.connection_info.target_host = "bucket.s3.eu-west-1.amazonaws.com";
  r.connection_info.target_port = 443;
  r.connection_info.transport_protocol = "tcp";
  return r;
}

const types::Tenancy kTenancy{"acme", "kestro.io"};

void BM_DirectiveCacheKey_FromExchangeForms(benchmark::State& state) {
  auto gathered = share_assessments(realistic_assessments());
  auto request = sample_request();
  for (auto _ : state) benchmark::DoNotOptimize(directive_cache_key(request, *gathered, kTenancy));
  const AssessmentKeyForms& forms = *gathered->forms;
  state.counters["json_bytes"] =
      static_cast<double>(forms.agent_json.size() + forms.workload_json.size());
}
BENCHMARK(BM_DirectiveCacheKey_FromExchangeForms);

void BM_DirectiveCacheKey_FromAssessments(benchmark::State& state) {
  auto a = realistic_assessments();
  auto request = sample_request();
  for (auto _ : state) benchmark::DoNotOptimize(directive_cache_key(request, a, kTenancy));
}
BENCHMARK(BM_DirectiveCacheKey_FromAssessments);

void BM_CredentialsCacheKey_Build(benchmark::State& state) {
  auto a = realistic_assessments();
  for (auto _ : state) benchmark::DoNotOptimize(CredentialsCacheKey("directive-1", a, nullptr));
}
BENCHMARK(BM_CredentialsCacheKey_Build);

// The key of a request whose assessments come as a shared set: what a request pays per lookup.
void BM_CredentialsCacheKey_FromSharedSet(benchmark::State& state) {
  auto gathered = share_assessments(realistic_assessments());
  for (auto _ : state)
    benchmark::DoNotOptimize(CredentialsCacheKey("directive-1", gathered, nullptr));
}
BENCHMARK(BM_CredentialsCacheKey_FromSharedSet);

void BM_CredentialsCacheKey_HashAndCompareEqual(benchmark::State& state) {
  auto a = realistic_assessments();
  CredentialsCacheKey k1("directive-1", a, nullptr);
  CredentialsCacheKey k2("directive-1", a, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(k1.hash());
    benchmark::DoNotOptimize(k1 == k2);
  }
}
BENCHMARK(BM_CredentialsCacheKey_HashAndCompareEqual);

void BM_CredentialsCacheKey_CompareDifferent(benchmark::State& state) {
  auto a = realistic_assessments();
  CredentialsCacheKey k1("directive-1", a, nullptr);
  CredentialsCacheKey k2("directive-2", a, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(k1 == k2);
}
BENCHMARK(BM_CredentialsCacheKey_CompareDifferent);

// 10^5 entries under distinct keys of one assessment pair (the worst case for comparisons:
// every key record is equal in content except its name).
struct FilledCache {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  std::unique_ptr<CredentialsCache> map = std::make_unique<CredentialsCache>(clocks);
  std::vector<std::shared_ptr<const CredentialsCacheKey>> keys;
  explicit FilledCache(size_t n) {
    auto a = realistic_assessments();
    auto key = std::make_shared<const CredentialsCacheKey>("directive-1", a, nullptr);
    keys.push_back(key);
    for (size_t i = 0; i < n; ++i) {
      std::string name = "CREDENTIAL_" + std::to_string(i);
      map->insert(CredentialsEntryKey{key, name},
                  CachedCredential{{name, "secret-value", 0}, std::nullopt},
                  clocks->wall_now() + std::chrono::hours(1));
    }
  }
};

void BM_CredentialsCache_Hit_100k(benchmark::State& state) {
  FilledCache cache(100000);
  // A key record built anew for the request, equal to the stored one.
  auto a = realistic_assessments();
  CredentialsCacheKey lookup_key("directive-1", a, nullptr);
  size_t i = 0;
  std::vector<std::string> names;
  for (int j = 0; j < 1024; ++j) names.push_back("CREDENTIAL_" + std::to_string(j * 97));
  for (auto _ : state) {
    const auto* e = cache.map->find(CredentialsLookup{&lookup_key, names[i++ & 1023]});
    CachedCredential copy = e->value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CredentialsCache_Hit_100k);

void BM_CredentialsCache_HitThroughReadLock_100k(benchmark::State& state) {
  auto filled = std::make_shared<FilledCache>(100000);
  auto shared = std::make_shared<RwLocked<CredentialsCache>>(std::move(filled->map));
  auto a = realistic_assessments();
  CredentialsCacheKey lookup_key("directive-1", a, nullptr);
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        size_t i = 0;
        std::string name;
        for (auto _ : state) {
          name = "CREDENTIAL_" + std::to_string((i++ * 97) % 100000);
          std::optional<CachedCredential> hit;
          {
            auto g = co_await shared->read();
            if (const auto* e = g->find(CredentialsLookup{&lookup_key, name})) hit = e->value;
          }
          benchmark::DoNotOptimize(hit);
        }
      },
      boost::asio::detached);
  io.run();
}
BENCHMARK(BM_CredentialsCache_HitThroughReadLock_100k);

void BM_TtlHashMap_Get_100k(benchmark::State& state) {
  TtlHashMap<std::string, std::string> map;
  auto expiry = system_clocks()->wall_now() + std::chrono::hours(1);
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(std::string(64, 'A') + std::to_string(i));
  for (const auto& k : keys) map.insert(k, "value", expiry);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(map.get(keys[(i++ * 7919) % keys.size()]));
}
BENCHMARK(BM_TtlHashMap_Get_100k);

void BM_TtlHashMap_InsertReplace_100k(benchmark::State& state) {
  TtlHashMap<std::string, std::string> map;
  auto expiry = system_clocks()->wall_now() + std::chrono::hours(1);
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(std::string(64, 'A') + std::to_string(i));
  for (const auto& k : keys) map.insert(k, "value", expiry);
  size_t i = 0;
  for (auto _ : state) map.insert(keys[(i++ * 7919) % keys.size()], "value", expiry);
}
BENCHMARK(BM_TtlHashMap_InsertReplace_100k);

void BM_TtlHashMap_PurgeNothingExpired_100k(benchmark::State& state) {
  TtlHashMap<std::string, std::string> map;
  auto expiry = system_clocks()->wall_now() + std::chrono::hours(1);
  for (int i = 0; i < 100000; ++i)
    map.insert(std::string(64, 'A') + std::to_string(i), "value", expiry);
  for (auto _ : state) map.purge_expired();
}
BENCHMARK(BM_TtlHashMap_PurgeNothingExpired_100k);

}  // namespace

BENCHMARK_MAIN();
