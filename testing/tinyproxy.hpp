#pragma once
// tinyproxy (Debian `tinyproxy`, scripts/install-deps.sh) run by a test on a free loopback port,
// with a configuration the test completes and a log file the test reads.
//
//   Tinyproxy proxy;                              // or Tinyproxy proxy("BasicAuth user secret\n");
//   // http://127.0.0.1:<proxy.port()> now forwards, and tunnels CONNECT requests
//   EXPECT_EQ(proxy.requests().size(), 1u);       // "GET http://... HTTP/1.1", "CONNECT h:p HTTP/1.1"
//
// The proxy accepts clients from 127.0.0.1 only and logs at information level, which names
// every request line it receives. Destruction stops it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.hpp"
#include "testing/test_ca.hpp"

namespace kestro::testing {

class Tinyproxy {
 public:
  static constexpr const char* kPath = "/usr/bin/tinyproxy";
  static bool installed();

  // `extra_config`: configuration lines added to the test's own (each ending in a line feed).
  // Throws std::runtime_error when it cannot start.
  explicit Tinyproxy(const std::string& extra_config = "");
  ~Tinyproxy();

  uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The whole log so far.
  std::string log() const;
  // The request lines received so far, in order ("GET http://127.0.0.1:8080/ HTTP/1.1").
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestro::testing
