#include "testing/metadata_stub.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestro::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string MetadataStub::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == lower(name)) return value;
  return {};
}

std::unique_ptr<MetadataStub> MetadataStub::start() {
  std::unique_ptr<MetadataStub> stub(new MetadataStub());
  MetadataStub* self = stub.get();
  stub->server_ = LoopbackServer::plain(
      [self](tcp::socket& socket) -> asio::awaitable<void> { co_await self->serve(socket); });
  return stub;
}

MetadataStub::~MetadataStub() {
  release();
  server_.reset();
}

namespace {

// A pattern ending in "*" matches every target that begins with what precedes the star.
bool target_matches(std::string_view pattern, std::string_view target) {
  if (!pattern.empty() && pattern.back() == '*')
    return target.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == target;
}

}  // namespace

void MetadataStub::reply(std::string method, std::string target, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back({{std::move(method), std::move(target)}, std::move(reply)});
}

void MetadataStub::release() {
  std::vector<std::shared_ptr<asio::steady_timer>> holds;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    holds.swap(holds_);
  }
  for (auto& timer : holds) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::vector<MetadataStub::Request> MetadataStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool MetadataStub::wait_for_requests(size_t count) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return requests_.size() >= count; });
}

asio::awaitable<void> MetadataStub::hold(tcp::socket& socket) {
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(),
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mutex_);
    if (released_) co_return;
    holds_.push_back(timer);
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> MetadataStub::serve(tcp::socket& socket) {
  std::string buffer;
  for (;;) {
    auto [error, head_end] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    Request request;
    std::string_view head(buffer.data(), head_end - 4);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto first_space = request_line.find(' ');
    auto second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    size_t content_length = 0;
    for (size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
         at < head.size();) {
      auto end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      std::string_view field = head.substr(at, end - at);
      auto colon = field.find(':');
      if (colon != std::string_view::npos) {
        std::string name = lower(field.substr(0, colon));
        std::string value(trim(field.substr(colon + 1)));
        if (name == "content-length") content_length = std::stoul(value);
        request.headers.emplace_back(std::move(name), std::move(value));
      }
      at = end + 2;
    }
    buffer.erase(0, head_end);
    if (buffer.size() < content_length) {
      auto [read_error, n] =
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(content_length - buffer.size()),
                                    asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (read_error) co_return;
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);

    Reply reply{.status = 404, .header_lines = "Content-Type: text/plain\r\n", .body = "not found"};
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, value] : replies_)
        if (key.first == request.method && target_matches(key.second, request.target))
          reply = value;
      requests_.push_back(request);
    }
    arrived_.notify_all();

    if (reply.hold_before_head) {
      co_await hold(socket);
      co_return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\n" +
                      reply.header_lines + "Content-Length: " + std::to_string(reply.body.size()) +
                      "\r\n\r\n";
    size_t first = reply.hold_mid_body ? reply.body.size() / 2 : reply.body.size();
    out += reply.body.substr(0, first);
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) co_return;
    if (reply.hold_mid_body) {
      co_await hold(socket);
      co_return;
    }
  }
}

}  // namespace kestro::testing
