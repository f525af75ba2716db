#pragma once
// The two ways a benchmark reaches the fake control plane over TLS with the test CA: our channel
// (connector, TLS stream, relay and fd channel), opened on a runtime's main context as the
// daemon opens it, and a native gRPC channel's stub. Both abort on failure.

#include <memory>
#include <optional>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/proto/kestro.grpc.pb.h"
#include "controlplane/transport/root_store.hpp"

namespace kestro::bench {

inline controlplane::ControlPlaneChannel open_test_channel(Runtime& runtime, std::string url) {
  namespace cp = controlplane;
  auto roots =
      cp::build_root_store(cp::CertificateSources{testing::test_pki().ca_cert, std::nullopt});
  if (!roots) std::abort();
  auto opened = runtime.block_on(
      [](std::string url, cp::SharedRootStore roots, cp::ChannelEnvironment env)
          -> boost::asio::awaitable<std::optional<Result<cp::ControlPlaneChannel>>> {
        co_return co_await cp::open_channel(std::move(url), {}, {}, std::move(roots),
                                            std::move(env));
      }(std::move(url), *roots,
          cp::ChannelEnvironment{system_clocks(), runtime.executor(), cp::system_resolver()}));
  auto& channel = *opened;
  if (!channel) std::abort();
  return std::move(*channel);
}

inline std::unique_ptr<TavelCommander::Stub> native_test_stub(uint16_t port) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = testing::TestPki::read(testing::test_pki().ca_cert);
  return TavelCommander::NewStub(
      grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(ssl)));
}

}  // namespace kestro::bench
