#pragma once
// A stand-in daemon for command-line tests: a socket of the per-user directory served on its own
// thread, answering each line with the scripted reply lines and recording what it received.
// "ShutdownCmd" also stops it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/ipc/ipc.hpp"

namespace kestro::desktop::testing {

class FakeDaemon {
 public:
  // `replies`: request line -> reply lines (none for a request that gets no reply).
  FakeDaemon(std::filesystem::path path, std::map<std::string, std::vector<std::string>> replies)
      : replies_(std::move(replies)) {
    EXPECT_TRUE(ensure_private_directory(path.parent_path()));
    auto listener = IpcListener::bind(io_.get_executor(), path);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message());
    if (!listener) return;
    listener_ = std::move(*listener);
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeDaemon() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  boost::asio::awaitable<void> serve() {
    Status served = co_await listener_->serve(
        [this](std::string line) -> boost::asio::awaitable<Result<IpcLineReply>> {
          IpcLineReply reply;
          {
            std::lock_guard lock(mutex_);
            received_.push_back(line);
          }
          if (auto it = replies_.find(line); it != replies_.end()) reply.lines = it->second;
          if (line == "\"ShutdownCmd\"") reply.disposition = ConnectionDisposition::StopListener;
          co_return reply;
        });
    (void)served;
  }

  boost::asio::io_context io_;
  std::unique_ptr<IpcListener> listener_;
  std::map<std::string, std::vector<std::string>> replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

inline std::string proxy_status_reply(uint32_t pid,
                                      std::vector<std::pair<uint16_t, std::string>> ports) {
  std::string list;
  for (const auto& [port, label] : ports) {
    if (!list.empty()) list += ",";
    list += "{\"port\":" + std::to_string(port) + ",\"label\":\"" + label + "\"}";
  }
  return "{\"DaemonStatusResp\":{\"pid\":" + std::to_string(pid) + ",\"listening_ports\":[" + list +
         "]}}";
}

}  // namespace kestro::desktop::testing
