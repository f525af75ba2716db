#include "testing/tinyproxy.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestro::testing {

bool Tinyproxy::installed() { return ::access(kPath, X_OK) == 0; }

Tinyproxy::Tinyproxy(const std::string& extra_config) {
  port_ = free_loopback_port();
  auto log_path = (dir_.path() / "tinyproxy.log").string();
  auto conf = dir_.write("tinyproxy.conf",
                         "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                             "LogLevel Info\nLogFile \"" +
                             log_path + "\"\n" + extra_config);
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{kPath, "-d", "-c", conf.string()});
  // Ready once it accepts connections (a process start-up, not a timer).
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    if (!ec) break;
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("tinyproxy did not start: " + log());
    }
    std::this_thread::yield();
  }
}

Tinyproxy::~Tinyproxy() = default;

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string Tinyproxy::log() const {
  std::ifstream in(dir_.path() / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Tinyproxy::requests() const {
  // "CONNECT   Dec 15 19:22:22.797 [3412]: Request (file descriptor 5): GET http://... HTTP/1.1"
  static constexpr std::string_view kMark = "]: Request (file descriptor ";
  std::vector<std::string> out;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(kMark);
    if (at == std::string::npos) continue;
    auto colon = line.find("): ", at + kMark.size());
    if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
  }
  return out;
}

}  // namespace kestro::testing
