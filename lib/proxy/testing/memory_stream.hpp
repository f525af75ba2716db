#pragma once
// An in-memory client connection for fuzzing, tests and benchmarks: reads give the scripted input
// (then end of stream, or wait for more with `feed`), writes are collected. Single-threaded.

#include <algorithm>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace kestro::proxy::testing {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemoryStream(executor_type ex, std::string input, bool end_after_input = true)
      : ex_(std::move(ex)), input_(std::move(input)), end_(end_after_input) {}

  executor_type get_executor() const { return ex_; }
  std::string& output() { return output_; }
  // How many writes the output came in.
  size_t writes() const { return writes_; }
  // More input; completes a pending read.
  void feed(std::string_view more) {
    if (offset_ == input_.size()) {
      // Everything fed so far was read: start over, so that a long run does not keep it all.
      input_.clear();
      offset_ = 0;
    }
    input_.append(more);
    if (pending_) {
      auto handler = std::move(pending_);
      pending_ = nullptr;
      handler(false);
    }
  }

  // Ends the input: a pending read and every later one see the end of the stream.
  void end_input() {
    end_ = true;
    if (pending_) {
      auto handler = std::move(pending_);
      pending_ = nullptr;
      handler(false);
    }
  }
  // Whether the sending side was shut (`shutdown(shutdown_send)`), as a socket's can be.
  bool send_shut() const { return send_shut_; }
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    ec = {};
    if (what != boost::asio::socket_base::shutdown_receive) send_shut_ = true;
  }
  // Bytes of input not read yet.
  size_t unread() const { return input_.size() - offset_; }

  // A read that waits for input can be cancelled (it then completes with operation_aborted).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buffers](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto complete = [this, buffers, slot,
                           handler = std::move(handler)](bool cancelled) mutable {
            // A cancelled read is completed from within the slot's handler, which stays.
            if (!cancelled && slot.is_connected()) slot.clear();
            if (offset_ == input_.size()) {
              input_.clear();
              offset_ = 0;
            }
            size_t n = 0;
            boost::system::error_code ec = boost::asio::error::operation_aborted;
            if (!cancelled) {
              n = boost::asio::buffer_copy(
                  buffers, boost::asio::buffer(input_.data() + offset_, input_.size() - offset_));
              offset_ += n;
              ec = n == 0 && boost::asio::buffer_size(buffers) > 0
                       ? boost::system::error_code(boost::asio::error::eof)
                       : boost::system::error_code();
            }
            boost::asio::post(ex_,
                              [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
          };
          if (offset_ == input_.size() && !end_) {
            pending_ = std::move(complete);
            if (slot.is_connected()) {
              slot.assign([this](boost::asio::cancellation_type) {
                if (!pending_) return;
                auto pending = std::move(pending_);
                pending_ = nullptr;
                pending(true);
              });
            }
            return;
          }
          complete(false);
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buffers](auto handler) {
          size_t n = boost::asio::buffer_size(buffers);
          std::string chunk(n, '\0');
          boost::asio::buffer_copy(boost::asio::buffer(chunk), buffers);
          output_.append(chunk);
          ++writes_;
          boost::asio::post(ex_, [handler = std::move(handler), n]() mutable {
            handler(boost::system::error_code(), n);
          });
        },
        token);
  }

 private:
  executor_type ex_;
  std::string input_;
  size_t offset_ = 0;
  bool end_;
  std::string output_;
  size_t writes_ = 0;
  std::move_only_function<void(bool)> pending_;
  bool send_shut_ = false;
};

}  // namespace kestro::proxy::testing
