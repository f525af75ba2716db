// Control-plane transport: the wire codec per message.

#include <benchmark/benchmark.h>

#include "controlplane/proto/kestro.pb.h"
#include "controlplane/wire_codec.hpp"

namespace {

namespace cp = kestro::controlplane;

const std::string kText4k(4096, 'x');

void BM_EncodePolicyRequest(benchmark::State& state) {
  cp::PolicyRequest r{kText4k, kText4k, kText4k};
  std::string out;
  for (auto _ : state) {
    out.clear();
    cp::encode(r, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePolicyRequest);

void BM_DecodePolicyResponse(benchmark::State& state) {
  std::string bytes = cp::encode_to_string(cp::EventRequests{kText4k});  // tag 1, same layout
  for (auto _ : state) {
    auto r = cp::decode_policy_response(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePolicyResponse);

void BM_DecodeAssignedServerWorkloads(benchmark::State& state) {
  kestro::AssignedServerWorkloadsResponse m;
  for (int i = 0; i < 10; ++i) {
    auto* w = m.add_workloads();
    w->set_id("workload-" + std::to_string(i));
    w->set_name("name");
    auto* e = w->mutable_service_endpoint();
    e->set_application_protocol("http");
    e->set_host("db.internal.example");
    e->set_port(5432);
    e->set_tls(true);
  }
  std::string bytes = m.SerializeAsString();
  for (auto _ : state) {
    auto r = cp::decode_assigned_server_workloads_response(bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeAssignedServerWorkloads);

}  // namespace

BENCHMARK_MAIN();
