#include "proxy/upstream.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::proxy {

namespace {

constexpr std::array<std::string_view, 7> kHopByHop = {
    "connection", "proxy-authorization", "proxy-connection", "keep-alive", "te", "trailer",
    "upgrade"};

// The names a Connection field lists: kept inline for the usual few, so that a message carrying
// "connection: keep-alive" costs no allocation.
class NamedFields {
 public:
  void add(std::string_view name) {
    if (size_ < inline_.size()) {
      inline_[size_++].assign(name);
    } else {
      more_.emplace_back(name);
    }
  }
  template <class F>
  void each(F&& f) const {
    for (size_t i = 0; i < size_; ++i) f(inline_[i]);
    for (const auto& name : more_) f(name);
  }

 private:
  std::array<std::string, 4> inline_;
  size_t size_ = 0;
  std::vector<std::string> more_;
};

}  // namespace

void strip_hop_by_hop_headers(http::HeaderMap& headers) {
  // One look at the fields finds what is there to remove; most messages carry one or two of them.
  uint32_t present = 0;
  NamedFields named;
  for (const auto& entry : headers.entries()) {
    for (size_t i = 0; i < kHopByHop.size(); ++i) {
      if (entry.name == kHopByHop[i]) present |= 1u << i;
    }
    if (entry.name != "connection") continue;
    std::string_view value = entry.value;
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) named.add(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  named.each([&](const std::string& name) {
    // The message's own framing is the writer's business, never a Connection option's.
    // Named in any case ("Content-Length" too).
    if (http::equals_ignore_ascii_case(name, "content-length") ||
        http::equals_ignore_ascii_case(name, "transfer-encoding") ||
        http::equals_ignore_ascii_case(name, "host")) {
      return;
    }
    headers.remove(name);
  });
  for (size_t i = 0; i < kHopByHop.size(); ++i) {
    if (present & (1u << i)) headers.remove(kHopByHop[i]);
  }
}

}  // namespace kestro::proxy
