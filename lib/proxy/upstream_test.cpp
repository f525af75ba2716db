#include "proxy/upstream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestro::proxy {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

http::HeaderMap map_of(const Fields& fields) {
  http::HeaderMap map;
  for (const auto& [name, value] : fields) EXPECT_TRUE(map.append(name, value));
  return map;
}

Fields fields_of(const http::HeaderMap& map) {
  Fields out;
  for (const auto& e : map.entries()) out.emplace_back(e.name, e.value);
  return out;
}

TEST(StripHopByHopHeaders, RemovesTheFixedSetAndWhatConnectionNamesButNeverTheFraming) {
  struct Case {
    const char* label;
    Fields in;
    Fields out;
  };
  const Case cases[] = {
      {"nothing to remove",
       {{"a", "1"}, {"b", "2"}, {"a", "3"}},
       {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"every fixed name, in any case, each value",
       {{"Connection", "keep-alive"},
        {"x", "1"},
        {"Proxy-Authorization", "Basic c2VjcmV0"},
        {"proxy-connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"TE", "trailers"},
        {"trailer", "x-t"},
        {"upgrade", "h2c"},
        {"te", "gzip"},
        {"y", "2"}},
       {{"x", "1"}, {"y", "2"}}},
      {"names listed by connection, spaced, in several fields and in mixed case",
       {{"connection", " X-Gone ,\tx-also, ,"},
        {"x-gone", "1"},
        {"keep", "k"},
        {"X-ALSO", "2"},
        {"connection", "x-third"},
        {"x-third", "3"},
        {"x-gone", "4"}},
       {{"keep", "k"}}},
      {"framing and host named by connection stay, in any case",
       {{"connection", "Content-Length, TRANSFER-ENCODING, Host, close"},
        {"host", "h"},
        {"content-length", "3"},
        {"transfer-encoding", "chunked"},
        {"close", "c"}},
       {{"host", "h"}, {"content-length", "3"}, {"transfer-encoding", "chunked"}}},
      {"more named fields than kept inline",
       {{"connection", "a, b, c, d, e, f"},
        {"a", "1"},
        {"b", "1"},
        {"c", "1"},
        {"d", "1"},
        {"e", "1"},
        {"f", "1"},
        {"g", "1"}},
       {{"g", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::HeaderMap headers = map_of(c.in);
    strip_hop_by_hop_headers(headers);
    EXPECT_EQ(fields_of(headers), c.out);
  }
}

}  // namespace
}  // namespace kestro::proxy
