#pragma once
// Shared pieces of the credentials tests: directives, filters and the resolution sources on a
// fake control plane and fake clocks.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "control_plane/fake_client.hpp"
#include "credentials/resolution.hpp"
#include "fake_clocks.hpp"
#include "run_awaitable.hpp"

namespace kestro::credentials::test {

inline types::HeaderFilter header(std::string name, std::string value) {
  return types::HeaderFilter{std::move(name), std::move(value), types::InjectAction::Replace};
}
inline types::QueryParamFilter query(std::string name, std::string value) {
  return types::QueryParamFilter{std::move(name), std::move(value), types::InjectAction::Replace};
}

inline directive::DirectiveRequest request() {
  directive::DirectiveRequest r;
  r.version = "1.0.0";
  r.connection_info.proxy_port = 8000;
  r.connection_info.source_ip = boost::asio::ip::make_address("127.0.0.1");
  r.connection_info.source_port = 40000;
  r.connection_info.target_host = "api.example.com";
  r.connection_info.target_port = 443;
  r.connection_info.transport_protocol = "tcp";
  return r;
}

inline assessment::Assessments assessments() {
  assessment::Assessments a;
  a.agent_assessment.os.environment = {{"USER", "dev"}};
  return a;
}

struct Sources {
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
  std::shared_ptr<testing::FakeControlPlaneClient> cp =
      std::make_shared<testing::FakeControlPlaneClient>();
  SharedCredentialsCache cache = make_credentials_cache(clocks);
  CredentialSources sources{cp, cache, clocks};

  size_t cache_len() const {
    return testing::run_awaitable([](SharedCredentialsCache c) -> boost::asio::awaitable<size_t> {
      auto g = co_await c->read();
      co_return g->len();
    }(cache));
  }
};

}  // namespace kestro::credentials::test
