#include "directive/edge_request.hpp"

#include <gtest/gtest.h>

#include "json/value.hpp"

// Table rows leave trailing expectations at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::directive {
namespace {

using types::KeyValue;

HttpRequestFunctionParts parts(std::string host, uint16_t port, std::optional<std::string> path,
                               bool tls = false) {
  HttpRequestFunctionParts p;
  p.host = std::move(host);
  p.port = port;
  p.path = std::move(path);
  p.tls = tls;
  p.timeout_connect = 5;
  p.timeout = 30;
  return p;
}

HttpBodyTemplate json_template(std::string_view text) {
  HttpBodyTemplate t;
  t.kind = HttpBodyTemplate::Kind::Json;
  t.json = *json::parse_json_value(text);
  return t;
}

HttpBodyTemplate text_template(std::string text) {
  HttpBodyTemplate t;
  t.kind = HttpBodyTemplate::Kind::UnicodeText;
  t.text = std::move(text);
  return t;
}

struct Case {
  const char* label;
  HttpRequestFunctionParts parts;
  // Expectations: a URL or build error; then a request error, or the request's form.
  const char* build_error = nullptr;
  const char* url = nullptr;
  const char* request_error = nullptr;
  const char* headers = "";  // HeaderMap::debug_string
  std::optional<std::string> body;
};

HttpRequestFunctionParts with(HttpRequestFunctionParts p, auto&& edit) {
  edit(p);
  return p;
}

TEST(EdgeFunctionRequest, BuildRequestTable) {
  const Case cases[] = {
      {"default https port vanishes", parts("Auth.Example", 443, "/token", true), nullptr,
       "https://auth.example/token"},
      {"other port stays", parts("auth.example", 8443, "/token", true), nullptr,
       "https://auth.example:8443/token"},
      {"absent path is /", parts("auth.example", 8080, std::nullopt), nullptr,
       "http://auth.example:8080/"},
      {"path without slash runs into the port", parts("auth.example", 80, "api"),
       "invalid port number"},
      {"empty host", parts("", 80, "/x"), "empty host"},
      {"IPv6 host needs brackets", parts("::1", 80, "/x"), "empty host"},
      {"IPv6 host in brackets", parts("[::1]", 8080, "/x"), nullptr, "http://[::1]:8080/x"},
      {"query params after the path's query",
       with(parts("h", 80, "/token?grant=x"),
            [](auto& p) {
              p.query_params = {KeyValue{"scope", "a b"}, KeyValue{"k~", "é&="}};
            }),
       nullptr, "http://h/token?grant=x&scope=a+b&k%7E=%C3%A9%26%3D"},
      {"repeated header names are both sent in order",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.headers = {KeyValue{"X-Api", "1"}, KeyValue{"x-api", "2"}};
            }),
       nullptr, "http://h/", nullptr, "x-api: 1\nx-api: 2"},
      {"line feed in a value fails when the request is taken",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.headers = {KeyValue{"a", "1"}, KeyValue{"b", "x\ny"}, KeyValue{"c", "3"}};
            }),
       nullptr, "http://h/", "invalid value for HTTP header \"b\""},
      {"other control byte in a value fails too",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.headers = {KeyValue{"b", "x\x01y"}};
            }),
       nullptr, "http://h/", "invalid value for HTTP header \"b\""},
      {"bytes above 0x7f are allowed",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.headers = {KeyValue{"b", "caf\xC3\xA9\t!"}};
            }),
       nullptr, "http://h/", nullptr, "b: caf\xC3\xA9\t!"},
      {"invalid name fails when the request is taken",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.headers = {KeyValue{"bad name", "1"}};
            }),
       nullptr, "http://h/", "invalid HTTP header name"},
      // Numbers are written in the standard form, not with the text they were read with.
      {"JSON body sorted with a content type",
       with(parts("h", 80, "/"),
            [](auto& p) { p.body_template = json_template(R"({"b":1.0,"a":"x/y","c":1e16})"); }),
       nullptr, "http://h/", nullptr, "content-type: application/json",
       R"({"a":"x/y","b":1.0,"c":1e+16})"},
      {"JSON body numbers in the standard form",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.body_template =
                  json_template(R"([18446744073709551616,2.50,1E2,-0,0.000001,1e-5,12])");
            }),
       nullptr, "http://h/", nullptr, "content-type: application/json",
       "[1.8446744073709552e+19,2.5,100.0,-0.0,1e-6,0.00001,12]"},
      {"JSON body keeps a given content type",
       with(parts("h", 80, "/"),
            [](auto& p) {
              p.headers = {KeyValue{"Content-TYPE", "application/x-amz-json-1.1"}};
              p.body_template = json_template("[null]");
            }),
       nullptr, "http://h/", nullptr, "content-type: application/x-amz-json-1.1", "[null]"},
      {"text body without a content type",
       with(parts("h", 80, "/"), [](auto& p) { p.body_template = text_template("a=b"); }), nullptr,
       "http://h/", nullptr, "", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto prepared = build_request(c.parts);
    if (c.build_error) {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_NE(format_error_chain(prepared.error()).find(c.build_error), std::string::npos)
          << format_error_chain(prepared.error());
      continue;
    }
    ASSERT_TRUE(prepared.has_value()) << format_error_chain(prepared.error());
    ASSERT_NE(prepared->client(), nullptr);
    auto request = std::move(*prepared).into_request();
    if (c.request_error) {
      ASSERT_FALSE(request.has_value());
      EXPECT_TRUE(request.error().is(http::ClientError::InvalidRequest));
      EXPECT_NE(format_error_chain(request.error()).find(c.request_error), std::string::npos)
          << format_error_chain(request.error());
      continue;
    }
    ASSERT_TRUE(request.has_value()) << format_error_chain(request.error());
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->url.href(), c.url);
    EXPECT_EQ(request->headers.debug_string(), c.headers);
    EXPECT_EQ(request->body, c.body);
  }
}

TEST(EdgeFunctionRequest, TimeOutsAndMethodGoToTheClientUnchanged) {
  auto p = parts("h", 80, "/");
  p.method = types::HttpMethod::PATCH;
  p.timeout_connect = 0;
  p.timeout = 0;
  auto prepared = build_request(p);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->client()->settings().connect_timeout, Duration::zero());
  EXPECT_EQ(prepared->client()->settings().total_timeout, Duration::zero());
  EXPECT_EQ(prepared->request()->method, "PATCH");
  p.timeout = 7;
  EXPECT_EQ(build_request(p)->client()->settings().total_timeout, Duration::from_secs(7));
}

}  // namespace
}  // namespace kestro::directive
