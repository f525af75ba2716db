#pragma once
// `ReplayStream`: a TCP socket whose first reads return bytes already taken from it (the bytes
// that followed a CONNECT head, and what protocol identification read). Writes go straight to
// the socket. It is the next layer of an intercepted TLS session and the read side of the
// pass-through relay. The socket is not the stream's: its owner keeps it for as long as the
// stream is used (a tunnel's client socket stays with the listener's connection, which closes it
// when the listener stops).

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace kestro::proxy {

class ReplayStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using next_layer_type = boost::asio::ip::tcp::socket;

  ReplayStream(boost::asio::ip::tcp::socket& socket, std::string replay)
      : socket_(&socket), replay_(std::move(replay)) {}

  executor_type get_executor() noexcept { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_->lowest_layer(); }
  boost::asio::ip::tcp::socket& socket() noexcept { return *socket_; }

  // Bytes still to be replayed.
  std::string_view pending() const noexcept { return std::string_view(replay_).substr(offset_); }
  // Takes the bytes still to be replayed out of the stream (a layer above reads them itself).
  std::string take_pending() {
    std::string out = replay_.substr(offset_);
    replay_.clear();
    replay_.shrink_to_fit();
    offset_ = 0;
    return out;
  }
  void append_replay(std::string_view bytes) {
    replay_.erase(0, offset_);
    offset_ = 0;
    replay_.append(bytes);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (offset_ < replay_.size() && boost::asio::buffer_size(b) > 0) {
            size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(replay_) + offset_);
            offset_ += n;
            compact();
            auto ex = boost::asio::get_associated_executor(handler, socket_->get_executor());
            boost::asio::post(ex, [h = std::move(handler), n]() mutable {
              std::move(h)(boost::system::error_code{}, n);
            });
            return;
          }
          socket_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  void compact() {
    if (offset_ == replay_.size()) {
      replay_.clear();
      replay_.shrink_to_fit();
      offset_ = 0;
    }
  }

  boost::asio::ip::tcp::socket* socket_;
  std::string replay_;
  size_t offset_ = 0;
};

}  // namespace kestro::proxy
