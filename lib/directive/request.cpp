#include "directive/request.hpp"

#include <array>
#include <charconv>

#include "json/writer.hpp"

namespace kestro::directive {
namespace {

void append_uint(uint32_t value, std::string& out) {
  char buf[10];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

void append_ipv6(const boost::asio::ip::address_v6::bytes_type& b, std::string& out) {
  std::array<uint16_t, 8> groups;
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                groups[4] == 0 && groups[5] == 0xFFFF;
  size_t hex_groups = mapped ? 6 : 8;
  // Longest run of zero groups of length >= 2; the first one wins a tie.
  size_t best = hex_groups, best_len = 1;
  for (size_t i = 0; i < hex_groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < hex_groups && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (size_t i = 0; i < hex_groups;) {
    if (i == best) {
      out.append("::");
      i += best_len;
      continue;
    }
    if (i != 0 && out.back() != ':') out.push_back(':');
    char buf[4];
    auto end = std::to_chars(buf, buf + 4, groups[i], 16).ptr;
    out.append(buf, end);
    ++i;
  }
  if (mapped) {
    if (out.back() != ':') out.push_back(':');
    for (size_t i = 12; i < 16; ++i) {
      if (i != 12) out.push_back('.');
      append_uint(b[i], out);
    }
  }
}

}  // namespace

void append_ip_address(const boost::asio::ip::address& address, std::string& out) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) {
      if (i != 0) out.push_back('.');
      append_uint(b[i], out);
    }
  } else {
    append_ipv6(address.to_v6().to_bytes(), out);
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
