// TLS interception: CPU of a first request to a new host (key, CSR, chain parse, expiry, context
// build; the control plane's signing is not counted), and cached-certificate handshakes per
// second of the interception server against `openssl s_server` with the same P-256 certificate,
// both driven by `openssl s_time` in the same run (loopback only).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/pem.h>

#include "proxy/tunnel/connect.hpp"
#include "proxy/tunnel/tls_decryption.hpp"
#include "testing/test_ca.hpp"

namespace {

using namespace kestro;
namespace asio = boost::asio;
using asio::ip::tcp;

const testing::TestCa& tenant_ca() {
  static const testing::TestCa ca("Kestro Tenant bench Root CA");
  return ca;
}

// The control plane answers at once; its signing is not counted.
class ImmediateFetcher final : public proxy::CertChainFetching {
 public:
  benchmark::State* state = nullptr;
  asio::awaitable<Result<std::vector<std::string>>> fetch_cert_chain_from_backend(
      std::optional<proxy::TimestampedPid>, std::string csr,
      const directive::DirectiveRequest&) override {
    state->PauseTiming();
    std::string answer = tenant_ca().sign_request(csr, 3600);
    state->ResumeTiming();
    co_return proxy::parse_certificate_chain_pem(answer);
  }
};

void BM_FirstRequestToNewHost(benchmark::State& state) {
  ImmediateFetcher fetcher;
  fetcher.state = &state;
  auto cache = proxy::make_tls_key_pair_cache(system_clocks());
  auto request = directive::DirectiveRequest::make({}, "host.bench.test", 443, "TCP", 8000);
  asio::io_context io;
  size_t n = 0;
  for (auto _ : state) {
    std::string host = fmt::format("host-{}.bench.test", n++);
    asio::co_spawn(
        io,
        proxy::get_or_create_key_pair(*cache, host, request, std::nullopt, fetcher, std::nullopt),
        [](std::exception_ptr, Result<proxy::SharedInterceptionCredentials> r) {
          if (!r || !(*r)->context) std::abort();
        });
    io.restart();
    io.run();
  }
}
BENCHMARK(BM_FirstRequestToNewHost)->Unit(benchmark::kMicrosecond);

// Its parts.
void BM_KeyAndCsr(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(proxy::generate_key_pair_and_csr("host.bench.test"));
}
BENCHMARK(BM_KeyAndCsr)->Unit(benchmark::kMicrosecond);

void BM_ServerContextBuild(benchmark::State& state) {
  auto made = proxy::generate_key_pair_and_csr("host.bench.test");
  auto chain = proxy::parse_certificate_chain_pem(tenant_ca().sign_request(made->csr_pem, 3600));
  proxy::TlsDecryptionKeyPair pair{*chain, made->private_key};
  for (auto _ : state) benchmark::DoNotOptimize(proxy::ServerTlsContext::build(pair));
}
BENCHMARK(BM_ServerContextBuild)->Unit(benchmark::kMicrosecond);

// One intercepted host's credentials, as the cache holds them.
struct Credentials {
  proxy::SharedInterceptionCredentials shared;
  std::string cert_pem;  // leaf and chain
  std::string key_pem;
};

Credentials make_credentials() {
  auto made = proxy::generate_key_pair_and_csr("localhost");
  std::string answer = tenant_ca().sign_request(made->csr_pem, 3600);
  auto creds = std::make_shared<proxy::InterceptionCredentials>();
  creds->key_pair.certificate_chain = *proxy::parse_certificate_chain_pem(answer);
  creds->key_pair.private_key = made->private_key;
  creds->context = *proxy::ServerTlsContext::build(creds->key_pair);
  const auto* p = reinterpret_cast<const unsigned char*>(made->private_key.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(made->private_key.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string key_pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return Credentials{std::move(creds), answer, std::move(key_pem)};
}

// The interception server side on a loopback port: accept, handshake with the cached context.
class InterceptionServer {
 public:
  explicit InterceptionServer(proxy::SharedInterceptionCredentials creds)
      : creds_(std::move(creds)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InterceptionServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve(tcp::socket socket) {
    auto tls = co_await proxy::try_decrypt_stream(proxy::ReplayStream(socket, ""), *creds_,
                                                  *system_clocks(), Duration::from_secs(30));
    if (tls) {
      char byte;
      // Wait for the client's close (s_time closes after the handshake).
      (void)co_await (*tls)->async_read_some(asio::buffer(&byte, 1),
                                             asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  proxy::SharedInterceptionCredentials creds_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Handshakes per real second that `openssl s_time` achieves against the port.
double s_time_rate(uint16_t port, int seconds, const char* mode) {
  auto start = std::chrono::steady_clock::now();
  std::string command =
      fmt::format("openssl s_time -connect 127.0.0.1:{} {} -time {} 2>&1", port, mode, seconds);
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(\\d+) connections in [\\d.]+s"))) return 0;
  return std::stod(m[1]) / elapsed;
}

void BM_CachedHandshakes(benchmark::State& state) {
  Credentials creds = make_credentials();
  testing::TempDir dir;
  auto cert = dir.write("cert.pem", creds.cert_pem);
  auto key = dir.write("key.pem", creds.key_pem);
  const char* mode = state.range(0) == 1 ? "-reuse" : "-new";
  double proxy_rate = 0;
  double openssl_rate = 0;
  for (auto _ : state) {
    {
      InterceptionServer server(creds.shared);
      proxy_rate = s_time_rate(server.port(), 3, mode);
    }
    uint16_t port = 0;
    {
      asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port).c_str(),
             "-cert", cert.c_str(), "-key", key.c_str(), "-quiet", "-naccept", "1000000", nullptr);
      _exit(127);
    }
    usleep(300000);
    openssl_rate = s_time_rate(port, 3, mode);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  state.counters["proxy_handshakes_per_s"] = proxy_rate;
  state.counters["openssl_s_server_handshakes_per_s"] = openssl_rate;
  state.counters["ratio"] = openssl_rate > 0 ? proxy_rate / openssl_rate : 0;
}
// Argument 0: a full handshake per connection (s_time -new); 1: every connection after the first
// resumes the first one's session (s_time -reuse).
BENCHMARK(BM_CachedHandshakes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
