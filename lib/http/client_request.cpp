// The head of a request as the client writes it: the start line with its target (absolute form
// for a proxy), Host, the request's fields, the defaults it does not set, User-Agent, and the
// framing the client sets itself.

#include "http/client_state.hpp"

#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace kestro::http {

using client_detail::host_header;
using client_detail::RequestFraming;

namespace {

std::string origin_form(const url::Url& url) {
  std::string out = url.path().empty() ? "/" : url.path();
  if (url.query()) out += "?" + *url.query();
  return out;
}

// The request line's target: the absolute form (for a proxy) or the origin form of the URL, or
// the request's own target.
void append_request_target(std::string& out, const ClientRequest& request, bool absolute_form) {
  const url::Url& url = request.url;
  if (absolute_form) {
    if (request.target) {
      out += url.scheme();
      out += "://";
      out += host_header(url);
      out += *request.target;
    } else {
      std::string href = url.href();
      if (auto hash = href.find('#'); hash != std::string::npos) href.resize(hash);
      out += href;
    }
  } else if (request.target) {
    out += *request.target;
  } else {
    out += origin_form(url);
  }
}

}  // namespace

namespace client_detail {

RequestFraming request_framing(const ClientRequest& request) {
  RequestFraming framing;
  if (request.streamed_body) {
    auto declared = request.headers.first("content-length");
    SizeHint hint = request.streamed_body->size_hint();
    if (declared) {
      framing.content_length = std::string(*declared);
    } else if (hint.upper && *hint.upper == hint.lower) {
      framing.content_length = std::to_string(hint.lower);
    } else {
      framing.chunked = true;
    }
  } else if (request.body) {
    framing.content_length = std::to_string(request.body->size());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    framing.content_length = "0";
  }
  return framing;
}

}  // namespace client_detail

std::string Client::State::request_head(const ClientRequest& request, const RequestFraming& framing,
                                        bool absolute_form) const {
  const url::Url& url = request.url;
  const bool streamed = request.streamed_body != nullptr;
  const bool own_user_agent = settings.user_agent && !request.headers.contains("user-agent") &&
                              !settings.default_headers.contains("user-agent");
  auto own_host = request.keep_host ? request.headers.first("host") : std::nullopt;
  std::string made_host;
  if (!own_host) made_host = host_header(url);
  const std::string_view host = own_host ? *own_host : std::string_view(made_host);

  std::string out;
  size_t size = request.method.size() + host.size() + 64;
  if (request.target) size += request.target->size();
  for (const auto& h : request.headers.entries()) size += h.name.size() + h.value.size() + 4;
  out.reserve(size);
  out += request.method;
  out += ' ';
  append_request_target(out, request, absolute_form);
  out += " HTTP/1.1\r\n";
  auto field = [&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += ascii::trim_ows(value);
    out += "\r\n";
  };
  field("Host", host);
  for (const auto& h : request.headers.entries()) {
    if (h.name == "host" || framing.replaces(h.name)) continue;
    if (streamed && (h.name == "transfer-encoding" || h.name == "content-length")) continue;
    field(h.name, h.value);
  }
  for (const auto& h : settings.default_headers.entries()) {
    if (!request.headers.contains(h.name) && !framing.replaces(h.name)) field(h.name, h.value);
  }
  if (own_user_agent) field("User-Agent", *settings.user_agent);
  if (framing.content_length) field("Content-Length", *framing.content_length);
  if (framing.chunked) field("Transfer-Encoding", "chunked");
  out += "\r\n";
  return out;
}

}  // namespace kestro::http
