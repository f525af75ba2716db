#include "proxy/upstream/upstream.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace kestro::proxy {

namespace {

constexpr std::array<std::string_view, 7> kHopByHop = {
    "connection", "proxy-authorization", "proxy-connection", "keep-alive", "te", "trailer",
    "upgrade"};

thread_local size_t strip_work = 0;

bool is_fixed_hop_by_hop(std::string_view lower_name) {
  return std::find(kHopByHop.begin(), kHopByHop.end(), lower_name) != kHopByHop.end();
}

// The message's own framing is the writer's business, never a Connection option's.
bool is_framing_or_host(std::string_view lower_name) {
  return lower_name == "content-length" || lower_name == "transfer-encoding" ||
         lower_name == "host";
}

// The names the Connection fields list beyond the fixed set, lower-cased, each once: sorted, so
// that a head of many fields naming many options costs one sort and a look-up per field, never a
// pass over the fields per option. A message carrying "connection: keep-alive" adds nothing.
class NamedFields {
 public:
  void add(std::string_view token) {
    ++strip_work;
    std::string name = ascii::to_lower_copy(token);
    if (is_fixed_hop_by_hop(name) || is_framing_or_host(name)) return;
    names_.push_back(std::move(name));
  }
  bool empty() const noexcept { return names_.empty(); }
  void seal() {
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }
  bool contains(std::string_view lower_name) const {
    return std::binary_search(names_.begin(), names_.end(), lower_name, std::less<>());
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

size_t hop_by_hop_strip_work() noexcept { return strip_work; }

void strip_hop_by_hop_headers(http::HeaderMap& headers) {
  // One look at the fields finds what is there to remove, one more removes it all.
  bool present = false;
  NamedFields named;
  for (const auto& entry : headers.entries()) {
    ++strip_work;
    if (!is_fixed_hop_by_hop(entry.name)) continue;
    present = true;
    if (entry.name != "connection") continue;
    std::string_view value = entry.value;
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view token = ascii::trim_ows(value.substr(0, comma));
      if (!token.empty()) named.add(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!present) return;
  named.seal();
  // The fields that stay, in their order, into a map of their own.
  http::HeaderMap kept;
  kept.reserve(headers.size());
  for (const auto& entry : headers.entries()) {
    ++strip_work;
    if (is_fixed_hop_by_hop(entry.name) || (!named.empty() && named.contains(entry.name))) {
      continue;
    }
    (void)kept.append(entry.name, entry.value, entry.sensitive);
  }
  headers = std::move(kept);
}

}  // namespace kestro::proxy
