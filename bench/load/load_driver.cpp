// The load benchmark's client (bench/load/run.sh): HTTPS GETs to a TLS server, directly or
// through an HTTP proxy with CONNECT (the proxy then terminates TLS with its own certificate),
// on keep-alive connections or on a new connection per request. wrk and hey speak no CONNECT,
// so the benchmark brings its own client.
//
//   load_driver --target localhost:8443 [--proxy 8000] --ca FILE --concurrency 32
//               --mode keepalive|new [--seconds 5] [--warmup 1] [--threads 2]
//               [--cpu-pid PID] [--expect-header NAME=VALUE] [--label TEXT] [--resume 0|1]
//
// Every connection runs requests back to back. Requests that complete inside the measured
// window (after the warm-up) count: requests/s, the 50th and 99th percentile latency (for a new
// connection per request: connect, CONNECT, handshake and exchange) and, with --cpu-pid, the
// CPU time (user + system, from /proc/<pid>/stat of that process and its descendants) spent by
// it in the window divided by the requests. A response other than 200, a connection error or a
// missing expected header counts as an error. With --resume 1 (the default), each driver thread
// offers the TLS session of its last connection to the next one, as curl and browsers do, so a
// server that keeps sessions (a cache or tickets) resumes instead of a full handshake; --resume 0
// makes every handshake a full one. Prints one line:
//
//   result label=... requests=N rps=R p50_us=A p99_us=B cpu_us_per_request=C errors=E
//          handshakes=H resumed=R
//
// With --mode hold, the driver measures what idle connections cost the proxy instead:
//
//   load_driver --target localhost:8443 --proxy 8000 --ca FILE --mode hold --connections 10000
//               --proxy-pid PID [--concurrency 64] [--threads 2] [--after-seconds 60]
//               [--heap-from FILE] [--hold-seconds 0]
//
// It opens and closes `concurrency` connections (the warm-up: key pair, caches, pools), reads
// the proxy's resident memory (VmRSS of /proc/PID/status), then opens `connections` keep-alive
// connections through the proxy, each with one request answered, and holds them all open and
// idle; reads the memory again, keeps them `hold-seconds` longer (a profiler can then end the
// proxy with them held), closes them all at once and reads it over `after-seconds`.
// Prints lines "hold ..." with the figures (KiB, seconds). With --heap-from (load_proxy's output),
// each reading also asks the proxy for its heap figures (SIGUSR1) and prints them beside it.
//
// Only loopback addresses are accepted.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "localhost";
  uint16_t port = 0;
  uint16_t proxy_port = 0;  // 0: direct
  std::string ca;
  unsigned concurrency = 1;
  bool keepalive = true;
  double seconds = 5;
  double warmup = 1;
  unsigned threads = 2;
  long cpu_pid = 0;
  std::string expect_name;
  std::string expect_value;
  std::string label = "run";
  bool resume = true;
  bool hold = false;
  size_t connections = 0;
  double after_seconds = 60;
  double hold_seconds = 0;  // how long the connections stay held after the reading
  std::string heap_from;    // the proxy's output, where it answers SIGUSR1 with a "heap" line
};

struct Window {
  Clock::time_point start;
  Clock::time_point end;
};

struct Worker {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::vector<uint32_t> latencies_ns;  // requests completed inside the window
  uint64_t errors = 0;
  uint64_t handshakes = 0;  // inside the window, and how many of them resumed
  uint64_t resumed = 0;
  // The session the next connection offers: a copy, since OpenSSL marks a connection's own
  // session not resumable when the connection ends without a close_notify.
  SSL_SESSION* session = nullptr;
  ~Worker() { SSL_SESSION_free(session); }
  void keep_session(SSL* ssl) {
    SSL_SESSION* own = SSL_get0_session(ssl);
    if (own == nullptr || !SSL_SESSION_is_resumable(own)) return;
    if (SSL_SESSION* copy = SSL_SESSION_dup(own)) {
      SSL_SESSION_free(session);
      session = copy;
    }
  }
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "load_driver: %s\n", why.c_str());
  std::exit(2);
}

// Loopback only: localhost or a 127.0.0.0/8 literal.
tcp::endpoint loopback_endpoint(const std::string& host, uint16_t port) {
  if (host == "localhost") return {asio::ip::make_address_v4("127.0.0.1"), port};
  boost::system::error_code ec;
  auto address = asio::ip::make_address_v4(host, ec);
  if (ec || (address.to_uint() >> 24) != 127) usage("only loopback targets: " + host);
  return {address, port};
}

asio::awaitable<void> one_connection(Worker& worker, const Options& options, const Window& window,
                                     std::string target_text) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint first_hop =
      options.proxy_port != 0
          ? tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), options.proxy_port)
          : loopback_endpoint(options.host, options.port);
  http::request<http::empty_body> request{http::verb::get, "/load", 11};
  request.set(http::field::host, target_text);
  request.set(http::field::user_agent, "kestro-load");
  request.keep_alive(options.keepalive);
  const std::string connect_head =
      "CONNECT " + target_text + " HTTP/1.1\r\nHost: " + target_text + "\r\n\r\n";

  bool failed = false;
  while (Clock::now() < window.end) {
    const auto connection_start = Clock::now();
    try {
      tcp::socket socket(ex);
      co_await socket.async_connect(first_hop, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      if (options.proxy_port != 0) {
        co_await asio::async_write(socket, asio::buffer(connect_head), asio::use_awaitable);
        std::string head;
        auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                 asio::use_awaitable);
        if (head.rfind("HTTP/1.1 200", 0) != 0 && head.rfind("HTTP/1.0 200", 0) != 0)
          throw std::runtime_error("CONNECT refused: " + head.substr(0, head.find('\r')));
        if (head.size() != n) throw std::runtime_error("bytes after the CONNECT answer");
      }
      asio::ssl::stream<tcp::socket> tls(std::move(socket), worker.tls);
      SSL_set_tlsext_host_name(tls.native_handle(), options.host.c_str());
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(options.host));
      if (options.resume && worker.session != nullptr)
        SSL_set_session(tls.native_handle(), worker.session);
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      if (const auto now = Clock::now(); now >= window.start && now <= window.end) {
        ++worker.handshakes;
        if (SSL_session_reused(tls.native_handle()) == 1) ++worker.resumed;
      }

      beast::flat_buffer buffer;
      for (;;) {
        const auto started = options.keepalive ? Clock::now() : connection_start;
        co_await http::async_write(tls, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(tls, buffer, response, asio::use_awaitable);
        const auto done = Clock::now();
        bool good = response.result_int() == 200;
        if (good && !options.expect_name.empty())
          good = response[options.expect_name] == options.expect_value;
        if (done >= window.start && done <= window.end) {
          if (good)
            worker.latencies_ns.push_back(static_cast<uint32_t>(std::min<int64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(done - started).count(),
                UINT32_MAX)));
          else
            ++worker.errors;
        }
        if (!options.keepalive || !response.keep_alive() || done >= window.end) break;
      }
      // TLS 1.3 tickets come after the handshake, so the session is taken after the exchange.
      if (options.resume) worker.keep_session(tls.native_handle());
      boost::system::error_code ignored;
      tls.next_layer().close(ignored);
    } catch (const std::exception& e) {
      const auto now = Clock::now();
      if (now >= window.start && now <= window.end) {
        if (worker.errors++ == 0)
          std::fprintf(stderr, "load_driver: %s: %s\n", options.label.c_str(), e.what());
      }
      failed = true;
    }
    if (failed) {  // no tight loop against a server that refuses
      failed = false;
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
}

// utime + stime of `pid` and its descendants, in seconds.
double tree_cpu_seconds(long pid) {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::vector<long> pending{pid};
  while (!pending.empty()) {
    long p = pending.back();
    pending.pop_back();
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields from the state (3rd) on: utime and stime are the 14th and 15th.
    std::vector<std::string> values;
    while (fields >> field && values.size() < 13) values.push_back(field);
    if (values.size() < 13) continue;
    total += (std::stod(values[11]) + std::stod(values[12])) / ticks;
    std::ifstream tasks_dir_probe("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) +
                                  "/children");
    long child;
    while (tasks_dir_probe >> child) pending.push_back(child);
  }
  return total;
}

// --- hold mode ---------------------------------------------------------------------------------

using TlsStream = asio::ssl::stream<tcp::socket>;

struct HoldWorker {
  Worker base;
  std::vector<std::unique_ptr<TlsStream>> held;
};

// Opens connections until `next` reaches `total`, each with one request answered, and keeps them.
asio::awaitable<void> open_held(HoldWorker& worker, const Options& options,
                                const std::string& target_text, std::atomic<size_t>& next,
                                size_t total) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint proxy(asio::ip::make_address_v4("127.0.0.1"), options.proxy_port);
  http::request<http::empty_body> request{http::verb::get, "/load", 11};
  request.set(http::field::host, target_text);
  request.set(http::field::user_agent, "kestro-load");
  const std::string connect_head =
      "CONNECT " + target_text + " HTTP/1.1\r\nHost: " + target_text + "\r\n\r\n";
  while (next.fetch_add(1) < total) {
    try {
      tcp::socket socket(ex);
      co_await socket.async_connect(proxy, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      co_await asio::async_write(socket, asio::buffer(connect_head), asio::use_awaitable);
      std::string head;
      auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                               asio::use_awaitable);
      if (head.rfind("HTTP/1.1 200", 0) != 0 || head.size() != n)
        throw std::runtime_error("CONNECT refused: " + head.substr(0, head.find('\r')));
      auto tls = std::make_unique<TlsStream>(std::move(socket), worker.base.tls);
      SSL_set_tlsext_host_name(tls->native_handle(), options.host.c_str());
      tls->set_verify_mode(asio::ssl::verify_peer);
      tls->set_verify_callback(asio::ssl::host_name_verification(options.host));
      if (options.resume && worker.base.session != nullptr)
        SSL_set_session(tls->native_handle(), worker.base.session);
      co_await tls->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      ++worker.base.handshakes;
      if (SSL_session_reused(tls->native_handle()) == 1) ++worker.base.resumed;
      co_await http::async_write(*tls, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      co_await http::async_read(*tls, buffer, response, asio::use_awaitable);
      if (response.result_int() != 200 || !response.keep_alive())
        throw std::runtime_error("answer " + std::to_string(response.result_int()));
      if (options.resume) worker.base.keep_session(tls->native_handle());
      worker.held.push_back(std::move(tls));
    } catch (const std::exception& e) {
      if (worker.base.errors++ == 0) std::fprintf(stderr, "load_driver: hold: %s\n", e.what());
    }
  }
}

// VmRSS of `pid`, KiB.
long rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The heap figures of load_proxy (its "heap ..." line, without the word), asked for with SIGUSR1
// and read from its output `path`; empty without `path`, or when no answer came within 5 s.
std::string heap_figures(long pid, const std::string& path) {
  if (path.empty()) return {};
  auto heap_lines = [&path] {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("heap ", 0) == 0) lines.push_back(line.substr(5));
    }
    return lines;
  };
  const size_t before = heap_lines().size();
  if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) return {};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    auto lines = heap_lines();
    if (lines.size() > before) return " " + lines.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "load_driver: no heap figures from the proxy within 5 s\n");
  return {};
}

// Opens `count` connections on the workers' threads; returns the seconds it took.
double open_connections(std::vector<std::unique_ptr<HoldWorker>>& workers, const Options& options,
                        const std::string& target_text, size_t count) {
  const auto start = Clock::now();
  std::atomic<size_t> next{0};
  for (unsigned c = 0; c < options.concurrency; ++c) {
    auto& w = *workers[c % workers.size()];
    asio::co_spawn(w.base.io, open_held(w, options, target_text, next, count), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& w : workers)
    threads.emplace_back([&w] {
      w->base.io.restart();
      w->base.io.run();
    });
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t close_held(std::vector<std::unique_ptr<HoldWorker>>& workers) {
  size_t closed = 0;
  for (auto& w : workers) {
    for (auto& tls : w->held) {
      boost::system::error_code ignored;
      tls->next_layer().close(ignored);
      ++closed;
    }
    w->held.clear();
  }
  return closed;
}

int hold(const Options& options, const std::string& target_text) {
  if (options.proxy_port == 0 || options.cpu_pid == 0 || options.connections == 0)
    usage("--mode hold needs --proxy, --proxy-pid and --connections");
  // Two descriptors a connection would be plenty; the driver holds one each.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < options.connections + 64) usage("the descriptor limit is too low");

  std::vector<std::unique_ptr<HoldWorker>> workers;
  for (unsigned i = 0; i < options.threads; ++i) {
    auto w = std::make_unique<HoldWorker>();
    w->base.tls.load_verify_file(options.ca);
    workers.push_back(std::move(w));
  }
  const long pid = options.cpu_pid;
  open_connections(workers, options, target_text, options.concurrency);
  close_held(workers);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = rss_kib(pid);
  const std::string idle_heap = heap_figures(pid, options.heap_from);
  const double open_seconds = open_connections(workers, options, target_text, options.connections);
  size_t held = 0;
  uint64_t errors = 0, handshakes = 0, resumed = 0;
  for (auto& w : workers) {
    held += w->held.size();
    errors += w->base.errors;
    handshakes += w->base.handshakes;
    resumed += w->base.resumed;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long with_held = rss_kib(pid);
  const std::string held_heap = heap_figures(pid, options.heap_from);
  std::printf(
      "hold label=%s connections=%zu errors=%llu open_s=%.2f handshakes=%llu resumed=%llu\n",
      options.label.c_str(), held, static_cast<unsigned long long>(errors), open_seconds,
      static_cast<unsigned long long>(handshakes), static_cast<unsigned long long>(resumed));
  std::printf("hold label=%s idle_rss_kib=%ld held_rss_kib=%ld per_connection_kib=%.1f\n",
              options.label.c_str(), idle, with_held,
              held > 0 ? static_cast<double>(with_held - idle) / static_cast<double>(held) : 0.0);
  if (!options.heap_from.empty()) {
    std::printf("hold label=%s at=idle%s\n", options.label.c_str(), idle_heap.c_str());
    std::printf("hold label=%s at=held%s\n", options.label.c_str(), held_heap.c_str());
  }
  std::fflush(stdout);
  if (options.hold_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.hold_seconds));
  }
  close_held(workers);
  const auto closed_at = Clock::now();
  double last = -1;
  for (double at : {1.0, 5.0, 15.0, 30.0, options.after_seconds}) {
    if (at > options.after_seconds || at <= last) continue;
    last = at;
    std::this_thread::sleep_until(
        closed_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
    const long now = rss_kib(pid);
    const std::string heap = heap_figures(pid, options.heap_from);
    std::printf(
        "hold label=%s after_close_s=%.0f rss_kib=%ld over_idle_pct=%.1f%s\n",
        options.label.c_str(), at, now,
        idle > 0 ? 100.0 * static_cast<double>(now - idle) / static_cast<double>(idle) : 0.0,
        heap.c_str());
    std::fflush(stdout);
  }
  return errors == 0 && held == options.connections ? 0 : 1;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) usage("missing value for " + name);
    std::string value = argv[++i];
    if (name == "--target") {
      auto colon = value.rfind(':');
      if (colon == std::string::npos) usage("--target HOST:PORT");
      o.host = value.substr(0, colon);
      o.port = static_cast<uint16_t>(std::stoul(value.substr(colon + 1)));
      (void)loopback_endpoint(o.host, o.port);
    } else if (name == "--proxy") {
      o.proxy_port = static_cast<uint16_t>(std::stoul(value));
    } else if (name == "--ca") {
      o.ca = value;
    } else if (name == "--concurrency") {
      o.concurrency = static_cast<unsigned>(std::stoul(value));
    } else if (name == "--mode") {
      if (value != "keepalive" && value != "new" && value != "hold")
        usage("--mode keepalive|new|hold");
      o.keepalive = value != "new";
      o.hold = value == "hold";
    } else if (name == "--connections") {
      o.connections = static_cast<size_t>(std::stoul(value));
    } else if (name == "--proxy-pid") {
      o.cpu_pid = std::stol(value);
    } else if (name == "--heap-from") {
      o.heap_from = value;
    } else if (name == "--hold-seconds") {
      o.hold_seconds = std::stod(value);
    } else if (name == "--after-seconds") {
      o.after_seconds = std::stod(value);
    } else if (name == "--seconds") {
      o.seconds = std::stod(value);
    } else if (name == "--warmup") {
      o.warmup = std::stod(value);
    } else if (name == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(value));
    } else if (name == "--cpu-pid") {
      o.cpu_pid = std::stol(value);
    } else if (name == "--expect-header") {
      auto eq = value.find('=');
      if (eq == std::string::npos) usage("--expect-header NAME=VALUE");
      o.expect_name = value.substr(0, eq);
      o.expect_value = value.substr(eq + 1);
    } else if (name == "--label") {
      o.label = value;
    } else if (name == "--resume") {
      if (value != "0" && value != "1") usage("--resume 0|1");
      o.resume = value == "1";
    } else {
      usage("unknown option " + name);
    }
  }
  if (o.port == 0 || o.ca.empty() || o.concurrency == 0) usage("--target and --ca are required");
  o.threads = std::max(1u, std::min(o.threads, o.concurrency));
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  const std::string target_text = options.host + ":" + std::to_string(options.port);
  if (options.hold) return hold(options, target_text);

  Window window;
  const auto begin = Clock::now();
  window.start = begin + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options.warmup));
  window.end = window.start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(options.seconds));

  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < options.threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->tls.load_verify_file(options.ca);
    w->latencies_ns.reserve(1 << 20);
    workers.push_back(std::move(w));
  }
  for (unsigned c = 0; c < options.concurrency; ++c) {
    auto& w = *workers[c % workers.size()];
    asio::co_spawn(w.io, one_connection(w, options, window, target_text), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->io.run(); });

  std::this_thread::sleep_until(window.start);
  const double cpu_before = options.cpu_pid != 0 ? tree_cpu_seconds(options.cpu_pid) : 0;
  std::this_thread::sleep_until(window.end);
  const double cpu_after = options.cpu_pid != 0 ? tree_cpu_seconds(options.cpu_pid) : 0;
  for (auto& t : threads) t.join();

  std::vector<uint32_t> all;
  uint64_t errors = 0, handshakes = 0, resumed = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w->latencies_ns.begin(), w->latencies_ns.end());
    errors += w->errors;
    handshakes += w->handshakes;
    resumed += w->resumed;
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double q) -> double {
    if (all.empty()) return 0;
    size_t i = static_cast<size_t>(q * static_cast<double>(all.size() - 1) + 0.5);
    return all[std::min(i, all.size() - 1)] / 1000.0;
  };
  const double rps = static_cast<double>(all.size()) / options.seconds;
  const double cpu_us = options.cpu_pid != 0 && !all.empty()
                            ? (cpu_after - cpu_before) * 1e6 / static_cast<double>(all.size())
                            : 0;
  std::printf(
      "result label=%s requests=%zu rps=%.0f p50_us=%.0f p99_us=%.0f cpu_us_per_request=%.1f errors=%llu "
      "handshakes=%llu resumed=%llu\n",
      options.label.c_str(), all.size(), rps, percentile(0.50), percentile(0.99), cpu_us,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(handshakes),
      static_cast<unsigned long long>(resumed));
  return errors == 0 && !all.empty() ? 0 : 1;
}
