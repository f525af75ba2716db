// Control-plane payloads on the hot paths: writing a batch of 50 access events (ns and heap
// allocations per event, the batch text included) and reading a credentials reply with 1 and
// 20 credentials (bytes per second). Run pinned to one core: taskset -c 4 payload_bench.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "controlplane/payload/payload_credentials.hpp"
#include "controlplane/payload/payload_events.hpp"
#include "json/value.hpp"

namespace {

using namespace kestro::controlplane;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A typical HTTP request event: directive with both workloads, server address, an application
// context object, an authorization chain.
AccessEvent http_event(int i) {
  AccessEvent e;
  e.timestamp = "2026-03-01T09:05:03.004Z";
  e.event_type = "http.request";
  e.connection_id = "c0ffee00-0000-4000-8000-00000000000" + std::to_string(i % 10);
  e.event_id = new_uuid_string();
  e.policy_id = "9b2f6c1e-4d5a-4b3c-8e7f-0a1b2c3d4e5f";
  e.severity = EventSeverity::Info;
  e.resource_set_id = "rs-production";
  e.client_workload = EventWorkload{"cw-8d1f", "payments-service"};
  e.server_workload = EventWorkload{"sw-44ab", "orders-database"};
  e.client_address = tcp::endpoint(make_address("127.0.0.1"), 50000 + i);
  e.server_host = "api.example.com";
  e.server_address = tcp::endpoint(make_address("2001:db8::10"), 443);
  e.proxy_port = 8000;
  e.outcome_result = EventOutcomeResult::Modified;
  e.authorization_chain = {{*kestro::types::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")}};
  e.contexts = {*kestro::json::parse_json_value(
      R"({"application":{"http":{"method":"POST","path":"/v1/orders","status":201,)"
      R"("headers":{"content-type":"application/json","user-agent":"curl/7.88.1"}}}})")};
  return e;
}

void BM_SerializeEventBatch50(benchmark::State& state) {
  std::vector<AccessEvent> events;
  for (int i = 0; i < 50; ++i) events.push_back(http_event(i));
  std::vector<EventJson> objects;
  objects.reserve(50);
  size_t bytes = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    uint64_t before = g_allocations.load(std::memory_order_relaxed);
    objects.clear();
    for (const AccessEvent& e : events) objects.push_back(serialize_event(e));
    EventsJsonString batch = events_batch_text(objects);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    bytes = batch.text.size();
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * 50);
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 50,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] =
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * 50);
  state.counters["batch_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerializeEventBatch50);

std::string credentials_reply(int count) {
  std::string text = R"({"version":"1.0.0","credentials":[)";
  for (int i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    text += R"({"name":"DATABASE_PASSWORD_)" + std::to_string(i) +
            R"(","value":"kX9#mQ2$vL7!pR4@nT8&wZ3*bY6^cF1%hJ5-gD0+sA")"
            "}";
  }
  text += R"(],"authorization_chain":["67e55044-10b1-426f-9247-bb680e5fe0c8",)"
          R"("0f8fad5b-d9cb-469f-a165-70867728950e"]})";
  return text;
}

void BM_ReadCredentialsReply(benchmark::State& state) {
  std::string text = credentials_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = CredentialsResponseJson::deserialize(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCredentialsReply)->Arg(1)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
