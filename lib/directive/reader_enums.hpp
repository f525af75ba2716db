#pragma once
// The reading tables of the directive's enumerations (unit variants only), on the json record
// framework: accepted names in the order messages list them.

#include <cstddef>

#include "directive/model.hpp"
#include "json/record.hpp"

namespace kestro {

#define KESTRO_JSON_ENUM(Type, Expecting, ...)                               \
  template <>                                                                \
  struct json::JsonEnum<Type> {                                              \
    static constexpr json::VariantName names[] = {__VA_ARGS__};              \
    static constexpr size_t count = [] {                                     \
      size_t n = 0;                                                          \
      for (const auto& v : names) n = v.variant + 1 > n ? v.variant + 1 : n; \
      return n;                                                              \
    }();                                                                     \
    static constexpr json::VariantTable table{Expecting, names, count};      \
  }

KESTRO_JSON_ENUM(directive::DirectiveAction, "enum DirectiveAction", {"forward", 0});
KESTRO_JSON_ENUM(directive::TlsCertificateVerificationMode, "enum TlsCertificateVerificationMode",
                 {"fullVerification", 0}, {"noVerification", 1});
KESTRO_JSON_ENUM(directive::EventSeverity, "enum EventSeverity", {"Info", 0}, {"info", 0},
                 {"Warning", 1}, {"warning", 1}, {"Error", 2}, {"error", 2});
KESTRO_JSON_ENUM(directive::ToolFilterDefault, "enum ToolFilterDefault", {"allow", 0},
                 {"block", 1});
KESTRO_JSON_ENUM(types::InjectAction, "enum InjectAction", {"replace", 0}, {"delete", 1});
KESTRO_JSON_ENUM(types::AwsSignatureVersion, "enum AwsSignatureVersion", {"4", 0}, {"4a", 1});
KESTRO_JSON_ENUM(types::CollectLocation, "enum CollectLocation", {"http.header", 0},
                 {"http.body", 1}, {"http.identity", 2});
KESTRO_JSON_ENUM(types::DataFormat, "enum DataFormat", {"text", 0}, {"json", 1},
                 {"aws.signature.v4.accessKeyId", 2});
KESTRO_JSON_ENUM(directive::CsrEncodingFormat, "enum CsrEncodingFormat", {"pem", 0});
KESTRO_JSON_ENUM(directive::HashAlgorithm, "enum HashAlgorithm", {"sha256", 0});
KESTRO_JSON_ENUM(types::HttpMethod, "enum HttpMethod", {"GET", 0}, {"HEAD", 1}, {"POST", 2},
                 {"PUT", 3}, {"DELETE", 4}, {"CONNECT", 5}, {"OPTIONS", 6}, {"TRACE", 7},
                 {"PATCH", 8});
KESTRO_JSON_ENUM(types::Encoding, "enum Encoding", {"base64", 0});

#undef KESTRO_JSON_ENUM

static_assert(static_cast<int>(types::InjectAction::Delete) == 1);
static_assert(static_cast<int>(types::AwsSignatureVersion::V4a) == 1);
static_assert(static_cast<int>(types::CollectLocation::Identity) == 2);
static_assert(static_cast<int>(types::DataFormat::AwsSignatureV4AccessKeyId) == 2);
static_assert(static_cast<int>(types::HttpMethod::PATCH) == 8);

}  // namespace kestro
