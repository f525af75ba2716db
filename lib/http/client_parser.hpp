#pragma once
// The HTTP client's response parser (the client's files; not for other users).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/ascii.hpp"
#include "http/message.hpp"

namespace kestro::http::client_detail {

// The response parser: the head goes straight into the program's own `ResponseHead` (one
// reservation, no second copy of the fields), the body into the caller's buffer as with Beast's
// buffer_body (`body_data` and `body_size` are moved on by what was copied; a full or missing
// buffer stops the parse with `need_buffer`). Body bytes handed to `put` where they already lie
// at `body_data` (read there from the stream) are counted without a copy. Trailer fields are not
// kept.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  ResponseParser() { head.headers.reserve(16); }

  ResponseHead head;
  // A field that the header map refuses (a value with NUL, say) was received.
  bool invalid_field = false;
  char* body_data = nullptr;
  size_t body_size = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view,
                       boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int version,
                        boost::beast::error_code& ec) override {
    ec = {};
    head.status = static_cast<uint16_t>(code);
    head.version = version == 10 ? Version::Http10 : Version::Http11;
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    ec = {};
    if (is_header_done()) return;
    if (!head.headers.append(std::string_view(name.data(), name.size()),
                             ascii::trim_ows(std::string_view(value.data(), value.size())))) {
      invalid_field = true;
    }
  }
  void on_header_impl(boost::beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code& ec) override {
    ec = {};
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    ec = {};
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code& ec) override { ec = {}; }

  size_t take(boost::beast::string_view body, boost::beast::error_code& ec) {
    if (body_data == nullptr) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    size_t n = std::min(body.size(), body_size);
    if (body.data() != body_data) std::memcpy(body_data, body.data(), n);
    body_data += n;
    body_size -= n;
    if (n == body.size()) {
      ec = {};
    } else {
      ec = boost::beast::http::error::need_buffer;
    }
    return n;
  }
};

}  // namespace kestro::http::client_detail
