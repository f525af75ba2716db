#include "proxy/upstream.hpp"

#include <string>
#include <vector>

namespace kestro::proxy {

void strip_hop_by_hop_headers(http::HeaderMap& headers) {
  std::vector<std::string> named;
  for (std::string_view value : headers.all("connection")) {
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) named.emplace_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  for (const auto& name : named) {
    // The message's own framing is the writer's business, never a Connection option's.
    if (name == "content-length" || name == "transfer-encoding" || name == "host") continue;
    headers.remove(name);
  }
  for (std::string_view name : {"connection", "proxy-authorization", "proxy-connection",
                                "keep-alive", "te", "trailer", "upgrade"}) {
    headers.remove(name);
  }
}

}  // namespace kestro::proxy
