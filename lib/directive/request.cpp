#include "directive/request.hpp"

#include <charconv>

#include "json/writer.hpp"
#include "url/host.hpp"

namespace kestro::directive {
namespace {

void append_uint(uint32_t value, std::string& out) {
  char buf[10];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

}  // namespace

void append_ip_address(const boost::asio::ip::address& address, std::string& out) {
  if (address.is_v4()) {
    url::append_ipv4(out, url::Ipv4Address::from_octets(address.to_v4().to_bytes()));
  } else {
    url::append_ipv6(out, url::Ipv6Address::from_octets(address.to_v6().to_bytes()));
  }
}

DirectiveRequest DirectiveRequest::make(const boost::asio::ip::tcp::endpoint& source,
                                        std::string target_host, uint16_t target_port,
                                        std::string transport_protocol, uint16_t proxy_port) {
  return DirectiveRequest{
      .connection_info = {.proxy_port = proxy_port,
                          .source_ip = source.address(),
                          .source_port = source.port(),
                          .target_host = std::move(target_host),
                          .target_port = target_port,
                          .transport_protocol = std::move(transport_protocol)},
      .version = std::string(kVersion),
  };
}

DirectiveRequest DirectiveRequest::without_source_port() const {
  DirectiveRequest copy = *this;
  copy.connection_info.source_port = 0;
  return copy;
}

void serialize_directive_request(const DirectiveRequest& request, std::string& out) {
  const ConnectionInfo& c = request.connection_info;
  out.append(R"({"network":{"proxyPort":)");
  append_uint(c.proxy_port, out);
  out.append(R"(,"sourceIP":")");
  append_ip_address(c.source_ip, out);
  out.append(R"(","sourcePort":)");
  append_uint(c.source_port, out);
  out.append(R"(,"targetHost":)");
  json::append_json_string(out, c.target_host);
  out.append(R"(,"targetPort":)");
  append_uint(c.target_port, out);
  out.append(R"(,"transportProtocol":)");
  json::append_json_string(out, c.transport_protocol);
  out.append(R"(},"version":)");
  json::append_json_string(out, request.version);
  out.push_back('}');
}

std::string DirectiveRequest::to_json() const {
  std::string out;
  out.reserve(160 + connection_info.target_host.size());
  serialize_directive_request(*this, out);
  return out;
}

}  // namespace kestro::directive
