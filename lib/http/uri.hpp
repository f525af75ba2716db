#pragma once
// The request target of an HTTP/1.1 request in its four forms: origin ("/path?query"), absolute
// ("scheme://authority/path?query"), authority ("host:port", the target of CONNECT) and
// asterisk ("*"). The parts are kept as received (no decoding, no normalisation); only their
// syntax is checked: no control characters, blanks or fragment, a scheme of RFC 3986 characters,
// an authority without "/", "?" or "#".

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/error.hpp"

namespace kestro::http {

enum class UriForm { Origin, Absolute, Authority, Asterisk };

class RequestUri {
 public:
  RequestUri() : path_and_query_("/") {}

  static Result<RequestUri> parse(std::string_view text);
  // An absolute URI from its parts, or an origin-form one when scheme and authority are both
  // empty. An empty path-and-query becomes "/".
  static Result<RequestUri> from_parts(std::string_view scheme, std::string_view authority,
                                       std::string_view path_and_query);

  UriForm form() const noexcept { return form_; }
  std::string_view scheme() const noexcept { return scheme_; }
  std::string_view authority() const noexcept { return authority_; }
  // Empty only in authority and asterisk form.
  std::string_view path_and_query() const noexcept { return path_and_query_; }
  std::string_view path() const noexcept;
  // The text after the first "?", when there is one.
  std::optional<std::string_view> query() const noexcept;
  // The authority without user information.
  std::string_view host_and_port() const noexcept;

  std::string to_string() const;

  friend bool operator==(const RequestUri&, const RequestUri&) = default;

 private:
  UriForm form_ = UriForm::Origin;
  std::string scheme_;
  std::string authority_;
  std::string path_and_query_;
};

}  // namespace kestro::http
