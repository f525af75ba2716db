#pragma once
// Request and response: a head (what the filters read and edit) and a streamed body.

#include <cstdint>
#include <string>

#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/uri.hpp"

namespace kestro::http {

enum class Version { Http10, Http11 };

struct RequestHead {
  std::string method = "GET";  // as received, case-sensitive
  RequestUri uri;
  Version version = Version::Http11;
  HeaderMap headers;
};

struct Request {
  RequestHead head;
  BodyPtr body = empty_body();
};

struct ResponseHead {
  uint16_t status = 200;
  Version version = Version::Http11;
  HeaderMap headers;
};

struct Response {
  ResponseHead head;
  BodyPtr body = empty_body();
};

}  // namespace kestro::http
