#pragma once
// An in-memory client connection for fuzzing and benchmarks: reads give the scripted input (then
// end of stream, or wait for more with `feed`), writes are collected. Single-threaded.

#include <algorithm>
#include <string>

#include <boost/asio/any_io_executor.hpp>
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
      handler();
    }
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this, buffers](auto handler) {
          auto complete = [this, buffers, handler = std::move(handler)]() mutable {
            if (offset_ == input_.size()) {
              input_.clear();
              offset_ = 0;
            }
            size_t n = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(input_.data() + offset_, input_.size() - offset_));
            offset_ += n;
            auto ec = n == 0 && boost::asio::buffer_size(buffers) > 0
                          ? boost::system::error_code(boost::asio::error::eof)
                          : boost::system::error_code();
            boost::asio::post(ex_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
          };
          if (offset_ == input_.size() && !end_) {
            pending_ = std::move(complete);
            return;
          }
          complete();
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
  std::move_only_function<void()> pending_;
};

}  // namespace kestro::proxy::testing
