#include "proxy/upstream/upstream.hpp"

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

// However many fields a message carries and however many options its Connection fields name,
// the strip looks at each field and each option a bounded number of times: it used to pass over
// every field once for each option named (a 400 KB head cost seconds of CPU).
TEST(StripHopByHopHeaders, WorkIsLinearInTheFieldsAndTheNamedOptions) {
  struct Case {
    const char* label;
    size_t connection_fields;
    size_t names_per_field;
    size_t other_fields;  // named ones, and as many more that stay
  };
  const Case cases[] = {
      {"many Connection fields of one option each", 20000, 1, 0},
      {"one Connection field naming many options, each present", 1, 50000, 50000},
      {"many fields of several options, repeated", 10000, 10, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    http::HeaderMap headers;
    size_t tokens = 0;
    for (size_t f = 0; f < c.connection_fields; ++f) {
      std::string value;
      for (size_t n = 0; n < c.names_per_field; ++n, ++tokens) {
        if (n > 0) value += ", ";
        value += "X-Opt-" + std::to_string((f * c.names_per_field + n) % 50000);
      }
      ASSERT_TRUE(headers.append("Connection", value));
    }
    for (size_t i = 0; i < c.other_fields; ++i) {
      ASSERT_TRUE(headers.append("x-opt-" + std::to_string(i), "named"));
      ASSERT_TRUE(headers.append("x-kept-" + std::to_string(i), "kept"));
    }
    const size_t fields = headers.size();
    const size_t before = hop_by_hop_strip_work();
    strip_hop_by_hop_headers(headers);
    const size_t work = hop_by_hop_strip_work() - before;
    EXPECT_EQ(headers.size(), c.other_fields);
    for (const auto& e : headers.entries()) ASSERT_EQ(e.value, "kept") << e.name;
    EXPECT_LE(work, 3 * (fields + tokens));
  }
}

}  // namespace
}  // namespace kestro::proxy
