// The IPC line reader (`IpcStream::read_line`) on any bytes a local client may send, over a
// real connected pair of Unix stream sockets: the writer sends the input and closes, the reader
// reads lines until the end or an error, as the daemons' servers do.
//
// Each line read is the next run of input bytes up to a line feed, without it and without the
// carriage returns before it; it is UTF-8 and within the line cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/unicode.hpp"
#include "desktop/ipc/ipc.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;
using kestro::desktop::IpcStream;
using kestro::desktop::LocalSocket;

asio::awaitable<void> send_all(LocalSocket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  boost::system::error_code ignored;
  socket.shutdown(LocalSocket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> read_all(IpcStream& stream, std::string_view input, bool& done) {
  size_t at = 0;
  for (;;) {
    auto line = co_await stream.read_line();
    if (!line) break;
    if (line->size() > desktop::kIpcMaxLine + 1) std::abort();
    if (!unicode::is_valid_utf8(*line)) std::abort();
    std::string_view rest = input.substr(at);
    if (!rest.starts_with(*line)) std::abort();
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) end = rest.size();
    for (size_t i = line->size(); i < end; ++i) {
      if (rest[i] != '\r') std::abort();
    }
    at += end == rest.size() ? end : end + 1;
    if (line->empty() && at >= input.size()) break;
  }
  done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  LocalSocket writer(io);
  LocalSocket reader(io);
  asio::local::connect_pair(writer, reader);
  IpcStream stream(std::move(reader));
  bool done = false;
  asio::co_spawn(io, send_all(writer, input), asio::detached);
  asio::co_spawn(io, read_all(stream, input, done), asio::detached);
  io.run();
  if (!done) std::abort();
  return 0;
}
