// Load program for the HTTP client: GETs of a 1 KiB body over TLS from a loopback server made
// with the test CA, measured against curl fetching the same URL list in the same run.
//
//   http_client_bench [requests]        (default 2000)
//
// Rows: kept-alive requests at concurrency 1 and 16, and requests on a new connection each
// ("connection: close"); one curl process over one connection (`curl URL URL ...`) and one curl
// process sending "Connection: close" with every URL, so that it opens a connection per request
// (`--no-keepalive` only turns off TCP keep-alive probes). Figures are requests per second; the
// ratio is ours over curl's. The server counts full and resumed TLS handshakes of the
// new-connection rows: both clients resume the session of their first connection.

#include <spawn.h>
#include <sys/wait.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/client.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace kestro;
using Clock = std::chrono::steady_clock;

double per_second(size_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

double run_client(const http::ClientSettings& settings, const std::string& url, size_t total,
                  size_t concurrency, bool close_each) {
  asio::io_context io;
  auto client = *http::Client::create(settings);
  size_t failures = 0, done = 0;
  auto start = Clock::now();
  for (size_t w = 0; w < concurrency; ++w) {
    size_t share = total / concurrency + (w < total % concurrency ? 1 : 0);
    asio::co_spawn(
        io,
        [&, share]() -> asio::awaitable<void> {
          for (size_t i = 0; i < share; ++i) {
            http::ClientRequest request;
            request.url = *url::Url::parse(url);
            if (close_each) (void)request.headers.append("connection", "close");
            auto response = co_await client->send(std::move(request));
            if (!response) {
              ++failures;
              continue;
            }
            auto body = co_await http::collect_body(*response->body);
            if (!body || body->data.size() != 1024) ++failures;
          }
          ++done;
        },
        asio::detached);
  }
  while (done < concurrency) io.run_one();
  auto elapsed = Clock::now() - start;
  client.reset();
  io.run();
  if (failures) std::fprintf(stderr, "client: %zu failures\n", failures);
  return per_second(total, elapsed);
}

double run_curl(const std::string& ca_file, const std::string& url, size_t total, bool close_each) {
  std::vector<std::string> args = {"curl", "-s", "--cacert", ca_file};
  if (close_each) {
    args.push_back("-H");
    args.push_back("Connection: close");
  }
  for (size_t i = 0; i < total; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(url);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, "/usr/bin/curl", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  auto elapsed = Clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "curl failed\n");
  return per_second(total, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::stoul(argv[1]) : 2000;
  testing::TestCa ca;
  auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
  const std::string body(1024, 'x');
  // TLS handshakes the server saw, full and resumed.
  std::atomic<size_t> full{0}, resumed{0};
  auto handshakes = [&] {
    std::string out =
        std::to_string(full.load()) + " full, " + std::to_string(resumed.load()) + " resumed";
    full = 0;
    resumed = 0;
    return out;
  };
  auto server = testing::LoopbackServer::tls(
      testing::make_server_tls_context(leaf),
      [&](testing::LoopbackServer::TlsStream& s) -> asio::awaitable<void> {
        ++(SSL_session_reused(s.native_handle()) ? resumed : full);
        co_await testing::serve_http(
            s, [&](const testing::HttpRequest&) { return testing::text_response(200, body); });
      });
  testing::TempDir dir;
  auto ca_file = dir.write("root.pem", ca.certificate_pem());
  std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/1k";

  http::ClientSettings settings;
  settings.extra_root_pems = {ca.certificate_pem()};
  settings.platform_roots = false;
  settings.proxy = http::ProxyMatcher();

  double ours1 = run_client(settings, url, total, 1, false);
  double ours16 = run_client(settings, url, total, 16, false);
  size_t fresh = total / 4;
  (void)handshakes();
  double ours_new = run_client(settings, url, fresh, 1, true);
  std::string ours_new_handshakes = handshakes();
  double curl1 = run_curl(ca_file.string(), url, total, false);
  (void)handshakes();
  double curl_new = run_curl(ca_file.string(), url, fresh, true);
  std::string curl_new_handshakes = handshakes();

  std::printf("%-40s %12s\n", "case", "requests/s");
  std::printf("%-40s %12.0f\n", "client keep-alive, concurrency 1", ours1);
  std::printf("%-40s %12.0f\n", "client keep-alive, concurrency 16", ours16);
  std::printf("%-40s %12.0f\n", "client new connection each", ours_new);
  std::printf("%-40s %12.0f\n", "curl keep-alive (one connection)", curl1);
  std::printf("%-40s %12.0f\n", "curl new connection each", curl_new);
  std::printf("ratio keep-alive c1 / curl: %.2f\n", ours1 / curl1);
  std::printf("ratio keep-alive c16 / curl: %.2f\n", ours16 / curl1);
  std::printf("ratio new connection / curl: %.2f\n", ours_new / curl_new);
  std::printf("handshakes, client new connections: %s\n", ours_new_handshakes.c_str());
  std::printf("handshakes, curl new connections: %s\n", curl_new_handshakes.c_str());
  return 0;
}
