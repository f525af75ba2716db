#include "controlplane/tokens/root_ca.hpp"

#include <atomic>

#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

constexpr const char* kPem = "application/x-pem-file";

struct Reply {
  unsigned status;
  const char* content_type;  // null: none
  const char* body;
};

TEST(TenantRootCa, BacksOffUntilAnExactTwoHundredWithThePemTypeAndKeepsTheBodyAsIs) {
  testing::LogCapture logs(log::LevelFilter::Info);
  testing::TestCa ca;
  const std::vector<Reply> script = {
      {204, kPem, ""},
      {201, kPem, "x"},
      {200, nullptr, "x"},
      {200, "application/x-pem-file; charset=utf-8", "x"},
      {200, "Application/X-PEM-File", "x"},
      {200, "application/x-pem-file\xe9", "x"},
      {500, kPem, "x"},
      {404, kPem, "x"},
      {200, kPem, "not a certificate, kept as sent\n"},
  };
  std::atomic<size_t> requests{0};
  std::atomic<bool> accept_ok{true};
  auto server = testing::LoopbackServer::tls(
      testing::make_server_tls_context(ca.issue_for({"localhost", "127.0.0.1"})),
      [&](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        co_await testing::serve_http(s, [&](const testing::HttpRequest& req) {
          if (req[boost::beast::http::field::accept] != kPem) accept_ok = false;
          const Reply& r = script[std::min(requests++, script.size() - 1)];
          testing::HttpResponse res = testing::text_response(r.status, r.body);
          if (r.content_type) {
            res.set(boost::beast::http::field::content_type, r.content_type);
          } else {
            res.erase(boost::beast::http::field::content_type);
          }
          return res;
        });
      });
  std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/root-ca";

  auto runtime = Runtime::create({2, 4});
  ASSERT_TRUE(runtime);
  auto clocks = std::make_shared<testing::FakeClocks>();
  http::ClientSettings client;
  client.platform_roots = false;
  client.extra_root_pems = {ca.certificate_pem()};
  TenantRootCaHolder holder(url, clocks, client);
  auto read = [&] { return (*runtime)->block_on(holder.root_ca()); };
  EXPECT_FALSE(read());

  auto done = holder.spawn_fetch((*runtime)->executor(), asio::use_future);
  const std::vector<uint64_t> waits = {2, 4, 8, 16, 32, 64, 128, 180};
  for (uint64_t wait : waits) {
    clocks->wait_until_sleeping(1);
    EXPECT_FALSE(read());  // nothing while the task sleeps
    clocks->advance(Duration::from_secs(wait).saturating_sub(Duration::from_nanos(1)));
    EXPECT_EQ(clocks->pending_sleeps(), 1u) << "waited less than " << wait << " s";
    clocks->advance(Duration::from_nanos(1));
  }
  done.wait();
  EXPECT_EQ(requests, script.size());
  EXPECT_TRUE(accept_ok);
  EXPECT_EQ(read(), "not a certificate, kept as sent\n");
  EXPECT_EQ(read(), read());

  std::string text = logs.text();
  for (
      const std::string& expected : std::vector<std::string>{
          "] - Unable to fetch the tenant root CA certificate (" + url +
              "). Status code: 204 No Content.",
          "Status code: 201 Created.",
          "] - Missing content-type for tenant root CA certificate response.",
          "Unexpected content-type for tenant root CA cert call: application/x-pem-file; charset=utf-8",
          "Unexpected content-type for tenant root CA cert call: Application/X-PEM-File",
          "Unexpected content-type for tenant root CA cert call: <non-ascii header value>",
          "Tenant root CA certificate could not be fetched. Will try again in 2 seconds.",
          "Tenant root CA certificate could not be fetched. Will try again in 180 seconds.",
          "] - Successfully fetched Kestro tenant root CA certificate.",
      }) {
    EXPECT_THAT(text, HasSubstr(expected));
  }
  EXPECT_THAT(text, HasSubstr("ERROR kestro_controlplane::tenancy ["));
  EXPECT_THAT(text, HasSubstr("INFO kestro_controlplane::tenancy ["));
  clocks.reset();
}

TEST(TenantRootCa, TransportFailureIsTheErrorChain) {
  auto runtime = Runtime::create({1, 2});
  ASSERT_TRUE(runtime);
  auto result = (*runtime)->block_on(fetch_root_ca_once("not a url", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "relative URL without a base");
}

}  // namespace
}  // namespace kestro::controlplane
